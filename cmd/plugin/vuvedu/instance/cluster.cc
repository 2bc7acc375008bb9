/*
 * Builds the subcommands that list, show, add, change and remove the ManagedEntity resources
 * standing for clusters. Each builder binds its flags to a shared options record, which the run
 * handler captures and reads once the command line is parsed. A handler opens a namespace session,
 * calls the pkg::instance service and passes failures to Finish. Adding and removing check the
 * permission first, then ask the user, and write only after that. The commands become reachable
 * through AddClusterCommands.
 */
#include "cmd/plugin/vuvedu/instance/cluster.h"

#include <iostream>

#include "cmd/plugin/vuvedu/instance/support.h"
#include "pkg/instance/permission.h"
#include "platform/cli/args.h"
#include "platform/kube/status.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::plugin::instance {
namespace {

using platform::cli::Command;
namespace svc = pkg::instance;

// Serves both the check of --type and its help text, so the two cannot drift apart.
// kClusterTypeOther is left out: a listed row may have that type, but a user cannot filter by it.
const std::vector<std::string>& ValidClusterTypes() {
  static const std::vector<std::string> kTypes = {svc::kClusterTypeOstrelNamespace,
                                                  svc::kClusterTypeDQX};
  return kTypes;
}

std::string JoinedClusterTypes() { return fmt::format("{}", fmt::join(ValidClusterTypes(), ", ")); }

// Flag values of add-cluster. A non-empty dqx_cluster selects the DQX kind, otherwise an Ostrel
// namespace is added; CheckAddFlags holds the combinations that are allowed.
struct ClusterAddOptions {
  std::string ostrel_namespace;
  std::string qmva_project;
  std::string dqx_cluster;
  // Passed on only when a DQX cluster is added; the record for an Ostrel namespace is filled
  // without it.
  std::vector<std::string> vuvedu_namespaces;
  std::string vuvedu_project;
  std::string display_name;
  std::string proxy_url;
  bool disable_compression = false;
  // Skips the question, not the permission check before it.
  bool yes = false;
};

// An empty field sets no condition, and the fields that are set must match together.
struct ListClusterFilterOptions {
  std::string ostrel_namespace;
  std::string qmva_project;
  std::string dqx_cluster;
  std::string cluster_type;
  std::string cluster_server;  // no flag fills it; the filter ignores it
};

struct ClusterListOptions {
  std::string output;
  ListClusterFilterOptions filter;
};

struct ClusterGetOptions {
  std::string managed_entity_name;
  std::string output;
};

// The whole record is sent on every update, so a field left at its default here resets that
// setting on the cluster.
struct ClusterUpdateOptions {
  std::vector<std::string> namespaces;
  std::string vuvedu_project;
  std::string display_name;
  std::string proxy_url;
  bool disable_compression = false;
};

struct ClusterRemoveOptions {
  std::string managed_entity_name;
  bool yes = false;
};

// The common frame after the flag checks: the host context, an interrupt-bound context, the
// namespace context and its client. Failures end the command.
NamespaceSession OpenSessionOrExit() {
  // Ends the process itself when there is no usable host context, which is why no result is
  // checked here.
  types::Context host = ActiveContextOrExit();
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  // Must come before the dereference below, which is valid only for a session that was opened.
  CheckError(session);
  return std::move(*session);
}

// --- add-cluster ----------------------------------------------------------------------------

errors::Status CheckAddFlags(const ClusterAddOptions& o) {
  // Checked first, so a DQX cluster given with a namespace but no project gets this message. A DQX
  // cluster given alone passes here and is stopped by the next check.
  if (!o.ostrel_namespace.empty() && o.qmva_project.empty()) {
    return errors::Fail("--qmva-project is required when --ostrel-namespace is provided");
  }
  if (!o.dqx_cluster.empty() && (o.ostrel_namespace.empty() || o.qmva_project.empty())) {
    return errors::Fail(
        "--ostrel-namespace and --qmva-project are required when --dqx-cluster is provided");
  }
  return {};
}

// Nothing is written until the permission check has passed and the user has agreed. Failures come
// back as a status for the caller to report, except for a declined question, which ends the
// command.
errors::Status AddCluster(NamespaceSession& session, const ClusterAddOptions& o) {
  kubeclient::Client& client = *session.client;
  auto auth = svc::GetAuthContextResp(client);
  if (!auth) return errors::Fail(auth.error());
  // Both the project of the current context and the project being added are handed to the check,
  // since the entity is created in the first and points at the second.
  if (auto st = svc::CheckClusterEditPermission({session.context->project, o.qmva_project}, *auth);
      !st) {
    return st;
  }
  log::Info("Permission check pass.");
  // Decides the wording of the question, the options type, the service call and the success
  // message, so they stay in step.
  bool dqx = !o.dqx_cluster.empty();
  if (!o.yes) {
    std::string question =
        dqx ? gofmt::Sprintf(
                  "Will add DQX cluster %s in ostrel namespace: %s, project: %s. Do you want to "
                  "continue [y/N]? ",
                  o.dqx_cluster, o.ostrel_namespace, o.qmva_project)
            : gofmt::Sprintf(
                  "Will add Ostrel namespace: %s, project: %s. Do you want to continue [y/N]? ",
                  o.ostrel_namespace, o.qmva_project);
    // Relies on ExitDeclined not returning: nothing after it would stop the creation.
    if (!cli::AskToProceed(question)) ExitDeclined();
  }
  // Kept outside the two branches because the message for an existing entity needs the name after
  // the options record of the branch is gone.
  std::string name;
  std::string ns = session.context->namespace_;
  errors::Status created;
  // The settings both kinds of cluster take.
  auto fill = [&](auto& create) {
    // The parameter is generic because the two options types are separate and merely share these
    // field names. A new setting that both kinds take belongs here, one for a single kind in its
    // branch below.
    create.cr_namespace = ns;
    create.target_ostrel_namespace = o.ostrel_namespace;
    create.qmva_project = o.qmva_project;
    create.vuvedu_project = o.vuvedu_project;
    create.display_name = o.display_name;
    create.proxy_url = o.proxy_url;
    create.disable_compression = o.disable_compression;
  };
  if (dqx) {
    svc::CreateManagedEntityForDQXClusterOptions create;
    fill(create);
    create.dqx_cluster_name = o.dqx_cluster;
    create.vuvedu_namespaces = o.vuvedu_namespaces;
    // The name is generated from the options record, so the fields above must be filled first. The
    // chained assignment also keeps a copy in name for the error message.
    create.cr_name = name = svc::GenerateManagedEntityNameForDQX(create);
    created = svc::CreateManagedEntityForDQXCluster(client, create);
  } else {
    svc::CreateManagedEntityForOstrelNamespaceOptions create;
    fill(create);
    // As in the other branch, fill has to run before the name is generated from the record.
    create.cr_name = name = svc::GenerateManagedEntityNameForOstrelNamespace(create);
    created = svc::CreateManagedEntityForOstrelNamespace(client, create);
  }
  if (!created) {
    // A conflict gets a message with the name and namespace, since the user did not choose the
    // generated name and could not tell which entity is meant. Other errors pass through
    // unchanged.
    if (kube::IsAlreadyExists(created.error())) {
      return errors::Fail("ManagedEntity {} already exists in namespace {}", name, ns);
    }
    return created;
  }
  log::Info(dqx ? "The DQX cluster has been created successfully."
                : "The Ostrel namespace has been created successfully.");
  return {};
}

// The flags hold plain pointers into the options record, so it must live as long as the command;
// the shared pointer captured by run keeps it alive.
std::unique_ptr<Command> NewAddClusterCommand() {
  auto o = std::make_shared<ClusterAddOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "add-cluster";
  cmd->short_description = "Add a Ostrel namespace or a DQX cluster in VuveDU instances";
  cmd->example =
      "\n# Add an Ostrel namespace\nqmv vuvedu instance add-cluster --ostrel-namespace "
      "<OSTREL_NAMESPACE> --qmva-project <QMV_AUTOMATION_PROJECT>\n\n# Add a DQX cluster\nqmv "
      "vuvedu instance add-cluster --dqx-cluster <DQX_CLUSTER> --ostrel-namespace "
      "<OSTREL_NAMESPACE> --qmva-project <QMV_AUTOMATION_PROJECT>\n\n# Add without the "
      "confirmation prompt\nqmv vuvedu instance add-cluster --ostrel-namespace <OSTREL_NAMESPACE> "
      "--qmva-project <QMV_AUTOMATION_PROJECT> -y\n\n# Add with a VuveDU project and "
      "namespaces\nqmv vuvedu instance add-cluster --dqx-cluster <DQX_CLUSTER> --ostrel-namespace "
      "<OSTREL_NAMESPACE> --qmva-project <QMV_AUTOMATION_PROJECT> --project <PROJECT> "
      "--namespace ns1,ns2\n\n# Add with a display name\nqmv vuvedu instance add-cluster "
      "--ostrel-namespace <OSTREL_NAMESPACE> --qmva-project <QMV_AUTOMATION_PROJECT> "
      "--display-name <NAME>\n\n# Add with a proxy and compression disabled\nqmv vuvedu instance "
      "add-cluster --ostrel-namespace <OSTREL_NAMESPACE> --qmva-project <QMV_AUTOMATION_PROJECT> "
      "--proxy-url <PROXY_URL> --disable-compression\n";
  // Positional arguments are accepted but not used: the handler leaves its argument list unnamed.
  cmd->args = platform::cli::ArbitraryArgs;
  auto& f = cmd->Flags();
  f.StringVar(&o->ostrel_namespace, "ostrel-namespace", "", "Ostrel namespace");
  f.StringVar(&o->qmva_project, "qmva-project", "", "QMV Automation project");
  f.StringVar(&o->dqx_cluster, "dqx-cluster", "", "DQX cluster name");
  // One value may hold several names split by commas, so --namespace ns1,ns2 gives two entries.
  f.StringSliceVar(&o->vuvedu_namespaces, "namespace", {},
                   "List of namespaces which are allowed to manage");
  f.StringVar(&o->vuvedu_project, "project", "", "project of the cluster");
  f.StringVar(&o->display_name, "display-name", "", "overwrite the cluster display name in VuveDU");
  f.StringVar(&o->proxy_url, "proxy-url", "", "use proxy to connect cluster");
  f.BoolVar(&o->disable_compression, "disable-compression", false,
            "Bypasses automatic GZip compression requests to the server");
  f.BoolVarP(&o->yes, "yes", "y", false, "Skip explicit confirmation");
  cmd->run = [o](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf(
        "Add cluster of VuveDU instances with parameters: OstrelNamespace: %s, QMV Automation "
        "project: %s, DQXCluster: %s, ProxyUrl: %s, DisableCompression: %t\n",
        o->ostrel_namespace, o->qmva_project, o->dqx_cluster, o->proxy_url, o->disable_compression);
    // Runs before the session is opened, so a wrong combination of flags is reported without
    // contacting the cluster.
    if (auto st = CheckAddFlags(*o); !st) return Finish(st);
    NamespaceSession session = OpenSessionOrExit();
    return Finish(AddCluster(session, *o));
  };
  return cmd;
}

// --- list-cluster ---------------------------------------------------------------------------

errors::Status CheckListFilter(const ListClusterFilterOptions& f) {
  // An empty type means no condition and is allowed; a set one must be in the list, and the
  // message names the valid values.
  const auto& types = ValidClusterTypes();
  if (!f.cluster_type.empty() &&
      std::find(types.begin(), types.end(), f.cluster_type) == types.end()) {
    return errors::Fail("invalid cluster-type: {}. Valid values are: {}", f.cluster_type,
                        JoinedClusterTypes());
  }
  // A DQX cluster name is accepted only together with its namespace. Unlike in CheckAddFlags, the
  // project may be left out, because here it merely narrows the list.
  if (!f.dqx_cluster.empty()) {
    if (f.ostrel_namespace.empty()) {
      return errors::Fail("--ostrel-namespace when --dqx-cluster is specified");
    }
    // The DQX name already implies the type, so the type may be left out or repeated, but not
    // contradict it.
    if (!f.cluster_type.empty() && f.cluster_type != svc::kClusterTypeDQX) {
      return errors::Fail("--cluster-type must be '{}' or empty when --dqx-cluster is specified",
                          svc::kClusterTypeDQX);
    }
  }
  return {};
}

// Without a condition the result is a null filter, not one that accepts all rows, so code that
// receives it has to test it before calling it. A new filter field must be added both to this test
// and to the condition below.
svc::ClusterFilter FilterOf(const ListClusterFilterOptions& f) {
  if (f.ostrel_namespace.empty() && f.qmva_project.empty() && f.dqx_cluster.empty() &&
      f.cluster_type.empty()) {
    return nullptr;
  }
  // Captures a copy of the options, so the filter does not depend on the lifetime of the reference
  // passed in.
  return [f](const svc::ClusterByManagedEntity& row) {
    // An empty field makes its clause true. With only the project set to "p1", a row of project
    // "p1" passes whatever its namespace, DQX cluster and type are.
    return (f.ostrel_namespace.empty() || row.ostrel_namespace == f.ostrel_namespace) &&
           (f.qmva_project.empty() || row.qmva_project == f.qmva_project) &&
           (f.dqx_cluster.empty() || row.dqx_cluster_name == f.dqx_cluster) &&
           (f.cluster_type.empty() || row.cluster_type == f.cluster_type);
  };
}

// Filtering is left to the service. PrintRows gets two ways to show the rows, the table printer
// and a conversion of one row to JSON, and the output option chooses between them.
errors::Status ListClusters(NamespaceSession& session, const ClusterListOptions& o) {
  auto rows = svc::ListManagedEntityClusters(*session.client, FilterOf(o.filter));
  if (!rows) return errors::Fail(rows.error());
  return PrintRows(*rows, o.output, PrintClusterTable,
                   [](const svc::ClusterByManagedEntity& row) { return svc::ToJSON(row); });
}

std::unique_ptr<Command> NewListClusterCommand() {
  auto o = std::make_shared<ClusterListOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "list-cluster";
  cmd->short_description = "List VuveDU clusters in VuveDU instances";
  cmd->example =
      "\n# List clusters\nqmv vuvedu instance list-cluster\n\n# List clusters in JSON "
      "format\nqmv vuvedu instance list-cluster -o json\n\n# List clusters in YAML format\nqmv "
      "vuvedu instance list-cluster -o yaml\n\n# Filter by QMV Automation project\nqmv vuvedu "
      "instance list-cluster --qmva-project <QMV_AUTOMATION_PROJECT>\n\n# Filter by project and "
      "Ostrel namespace\nqmv vuvedu instance list-cluster --qmva-project <QMV_AUTOMATION_PROJECT> "
      "--ostrel-namespace <OSTREL_NAMESPACE>\n\n# Filter by project, Ostrel namespace and DQX "
      "cluster\nqmv vuvedu instance list-cluster --qmva-project <QMV_AUTOMATION_PROJECT> "
      "--ostrel-namespace <OSTREL_NAMESPACE> --dqx-cluster <DQX_CLUSTER>\n\n# Filter by cluster "
      "type\nqmv vuvedu instance list-cluster --type dqx-cluster\n";
  cmd->args = platform::cli::ArbitraryArgs;
  auto& f = cmd->Flags();
  f.StringVarP(&o->output, "output", "o", "table", "Output format. One of: json|yaml|table.");
  f.StringVar(&o->filter.ostrel_namespace, "ostrel-namespace", "",
              "Filter clusters by Ostrel namespace.");
  f.StringVar(&o->filter.qmva_project, "qmva-project", "",
              "Filter clusters by QMV Automation project.");
  f.StringVar(&o->filter.dqx_cluster, "dqx-cluster", "", "Filter clusters by DQX cluster name.");
  // The valid values come from ValidClusterTypes, so a type added there shows up in this help text
  // by itself.
  f.StringVar(
      &o->filter.cluster_type, "type", "",
      gofmt::Sprintf("Filter clusters by cluster type. Valid values: %s", JoinedClusterTypes()));
  cmd->run = [o](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debug("List clusters of VuveDU instances.");
    // The filter is checked before the session is opened, so a mistyped --type fails at once.
    if (auto st = CheckListFilter(o->filter); !st) return Finish(st);
    NamespaceSession session = OpenSessionOrExit();
    return Finish(ListClusters(session, *o));
  };
  return cmd;
}

// --- get-cluster ----------------------------------------------------------------------------

std::unique_ptr<Command> NewGetClusterCommand() {
  auto o = std::make_shared<ClusterGetOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "get-cluster NAME";
  cmd->short_description =
      "Get a Ostrel namespace or dqx-cluster from VuveDU instances by its NAME. Use \"qmv vuvedu "
      "instance list-cluster\" to find the NAME (first column) before running this command.";
  cmd->example =
      "\n# Get a cluster in YAML\nqmv vuvedu instance get-cluster <NAME>\n\n# Get a cluster in "
      "JSON\nqmv vuvedu instance get-cluster <NAME> -o json\n\n# Get a cluster in YAML "
      "explicitly\nqmv vuvedu instance get-cluster <NAME> -o yaml\n";
  // Guarantees that args[0] exists in the handler. It may still be an empty text, as in
  // get-cluster "", which the handler checks for itself.
  cmd->args = platform::cli::ExactArgs(1);
  cmd->Flags().StringVarP(&o->output, "output", "o", "yaml",
                          "Output format. One of: json|yaml. yaml as default.");
  cmd->run = [o](Command&, const platform::cli::Args& args) -> errors::Status {
    o->managed_entity_name = args[0];
    log::Debugf("Get cluster of VuveDU instances with parameters: Name: %s, Output: %s\n",
                o->managed_entity_name, o->output);
    // The session is opened in two steps instead of through OpenSessionOrExit, because the name is
    // checked between them: a missing host context is reported first, then an empty name, and only
    // then is the connection set up.
    types::Context host = ActiveContextOrExit();
    if (o->managed_entity_name.empty()) {
      return Finish(errors::Fail("ManagedEntity CR name cannot be empty"));
    }
    auto session = OpenNamespaceSession(context::InterruptContext(), host);
    CheckError(session);
    auto ns = session->client->GetCurrentNamespace();
    CheckError(ns);
    // Filled by the call below and read only after that call has succeeded.
    api::v1alpha1::ManagedEntity me;
    if (auto st = svc::GetManagedEntityCluster(*session->client, o->managed_entity_name, *ns, me);
        !st) {
      return Finish(st);
    }
    // An explicitly empty option, -o "", counts as yaml, the same as leaving the flag out.
    std::string output = o->output.empty() ? "yaml" : o->output;
    // Comes after the lookup, so with both a wrong name and a wrong format the user sees the error
    // about the name.
    if (output != "json" && output != "yaml") {
      return Finish(errors::Fail("unknown output format: {}", o->output));
    }
    return Finish(cli::PrintResource(me.ToJSON(), output));
  };
  return cmd;
}

// --- update-cluster -------------------------------------------------------------------------

std::unique_ptr<Command> NewUpdateClusterCommand() {
  auto o = std::make_shared<ClusterUpdateOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "update-cluster NAME";
  cmd->short_description =
      "Update a cluster (ManagedEntity) in VuveDU instances by its NAME. Use \"qmv vuvedu "
      "instance list-cluster\" to find the NAME (first column) before running this command.";
  cmd->example =
      "\n# All flags are applied as they stand: an omitted flag reverts its setting to the "
      "default\n# (no namespaces, empty project, display name and proxy URL, compression not "
      "disabled).\n\n# Set namespaces and project\nqmv vuvedu instance update-cluster <NAME> "
      "--namespace ns1,ns2 --project <PROJECT>\n\n# Set a display name\nqmv vuvedu instance "
      "update-cluster <NAME> --display-name <DISPLAY_NAME>\n\n# Use a proxy with compression "
      "disabled\nqmv vuvedu instance update-cluster <NAME> --proxy-url <PROXY_URL> "
      "--disable-compression\n\n# Reset everything\nqmv vuvedu instance update-cluster <NAME>\n";
  cmd->args = platform::cli::ExactArgs(1);
  auto& f = cmd->Flags();
  // The empty default matters: leaving the flag out sends an empty list, which clears the
  // namespaces instead of keeping them.
  f.StringSliceVar(&o->namespaces, "namespace", {},
                   "List of namespaces which are allowed to manage. Can be specified multiple "
                   "times.");
  f.StringVar(&o->vuvedu_project, "project", "", "VuveDU project for this cluster.");
  f.StringVar(&o->display_name, "display-name", "",
              "Overwrite the cluster display name in VuveDU. Leave empty to clear.");
  f.StringVar(&o->proxy_url, "proxy-url", "", "Use proxy to connect cluster.");
  f.BoolVar(&o->disable_compression, "disable-compression", false,
            "Bypasses automatic GZip compression requests to the server.");
  cmd->run = [o](Command&, const platform::cli::Args& args) -> errors::Status {
    std::string name = args[0];
    log::Debugf("Update cluster of VuveDU instances: Name: %s\n", name);
    NamespaceSession session = OpenSessionOrExit();
    // The entity is looked up in the namespace the client reports, and an error here ends the
    // command before anything is changed.
    auto ns = session.client->GetCurrentNamespace();
    CheckError(ns);
    // Filled by position, so the order must follow the fields of the struct. The project, display
    // name and proxy URL are neighbouring texts, and swapping two of them would still compile.
    svc::UpdateManagedEntityClusterOptions update{o->namespaces, o->vuvedu_project, o->display_name,
                                                  o->proxy_url, o->disable_compression};
    // Replaces the settings as a whole and is not a merge: a call with only --project p1 also
    // clears the namespaces, display name and proxy URL and turns disable_compression off.
    if (auto st = svc::UpdateManagedEntityCluster(*session.client, name, *ns, update); !st) {
      return Finish(st);
    }
    log::Infof("Cluster %s updated successfully.", name);
    return {};
  };
  return cmd;
}

// --- rm-cluster -----------------------------------------------------------------------------

errors::Status RemoveCluster(NamespaceSession& session, const ClusterRemoveOptions& o) {
  // Finds the entity by name, makes sure that it is a single one of a removable type, checks the
  // permission, asks and then deletes. The lookup has to come first because the project for the
  // permission check and the details for the question are taken from the row found.
  kubeclient::Client& client = *session.client;
  auto auth = svc::GetAuthContextResp(client);
  if (!auth) return errors::Fail(auth.error());
  const std::string& name = o.managed_entity_name;
  // The command line gives only a name, so the list is filtered down to the rows that carry
  // exactly this name.
  auto rows = svc::ListManagedEntityClusters(
      client, [&](const svc::ClusterByManagedEntity& row) { return row.name == name; });
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) {
    return errors::Fail(
        "ManagedEntity CR not found, please use `qmv vuvedu instance list-cluster` to check");
  }
  // With two or more matches the command stops instead of picking one, as the row decides what
  // gets deleted.
  if (rows->size() > 1) {
    return errors::Fail(
        "ManagedEntity CR is not unique, please use `qmv vuvedu instance list-cluster` to check");
  }
  const svc::ClusterByManagedEntity& row = rows->front();
  // Entities of other types can be listed but not removed here. This also keeps them away from the
  // question below, which has no wording for them.
  if (row.cluster_type == svc::kClusterTypeOther) {
    return errors::Fail("only support rm cluster which type is ostrel-namespace or dqx-cluster");
  }
  // Uses the project recorded in the row, which the user did not type, together with the project
  // of the current context.
  if (auto st =
          svc::CheckClusterEditPermission({session.context->project, row.qmva_project}, *auth);
      !st) {
    return st;
  }
  log::Info("Permission check pass.");
  if (!o.yes) {
    // Built from the row, so the user sees the real target and not just the name that was typed. A
    // further removable type needs its own branch here, or the question would be empty.
    std::string question;
    if (row.cluster_type == svc::kClusterTypeDQX) {
      question = gofmt::Sprintf(
          "Will remove DQX cluster %s in ostrel namespace: %s, project: %s. Do you want to "
          "continue [y/N]? ",
          row.dqx_cluster_name, row.ostrel_namespace, row.qmva_project);
    } else if (row.cluster_type == svc::kClusterTypeOstrelNamespace) {
      question = gofmt::Sprintf(
          "Will remove Ostrel namespace: %s, project: %s. Do you want to continue [y/N]? ",
          row.ostrel_namespace, row.qmva_project);
    }
    // As in AddCluster, a refusal must end the process here, because the deletion follows
    // directly.
    if (!cli::AskToProceed(question)) ExitDeclined();
  }
  if (auto st = svc::DeleteManagedEntity(client, row); !st) {
    // The entity was there when it was listed, so it has vanished since then, perhaps while the
    // question was open. The wanted state is reached, and the command succeeds without the message
    // about a deletion.
    if (kube::IsNotFound(st.error())) {
      log::Infof("ManagedEntity CR %s not found, skipped.", name);
      return {};
    }
    return st;
  }
  log::Info("The cluster has been deleted successfully.");
  return {};
}

std::unique_ptr<Command> NewRemoveClusterCommand() {
  auto o = std::make_shared<ClusterRemoveOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "rm-cluster NAME";
  cmd->short_description =
      "Remove a Ostrel namespace or dqx-cluster from VuveDU instances by its NAME. Use \"qmv "
      "vuvedu instance list-cluster\" to find the NAME (first column) before running this "
      "command.";
  cmd->example =
      "\n# Remove an Ostrel namespace target\nqmv vuvedu instance rm-cluster <NAME>\n\n# Remove a "
      "DQX cluster target\nqmv vuvedu instance rm-cluster <NAME>\n\n# Remove without the "
      "confirmation prompt\nqmv vuvedu instance rm-cluster <NAME> -y\n";
  // One name per call; an empty text still counts as an argument and is caught in the handler.
  cmd->args = platform::cli::ExactArgs(1);
  cmd->Flags().BoolVarP(&o->yes, "yes", "y", false, "Skip explicit confirmation");
  cmd->run = [o](Command&, const platform::cli::Args& args) -> errors::Status {
    o->managed_entity_name = args[0];
    log::Debugf("Remove cluster of VuveDU instances with parameters: Name: %s\n",
                o->managed_entity_name);
    // Opened in two steps for the same reason as in get-cluster: the empty name is refused before
    // a connection is made.
    types::Context host = ActiveContextOrExit();
    if (o->managed_entity_name.empty()) {
      return Finish(errors::Fail("ManagedEntity CR name cannot be empty"));
    }
    auto session = OpenNamespaceSession(context::InterruptContext(), host);
    CheckError(session);
    return Finish(RemoveCluster(*session, *o));
  };
  return cmd;
}

}  // namespace

// Prints the heading and one line for each row; without rows the heading stands alone.
void PrintClusterTable(const std::vector<svc::ClusterByManagedEntity>& rows, std::ostream& out) {
  // No minimum width, two spaces of padding: a column whose longest cell is "dqx-cluster" (11
  // characters) takes 13.
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write(
      "NAME\tTYPE\tQMV AUTOMATION PROJECT\tOSTREL NAMESPACE\tDQX "
      "CLUSTER\tNAMESPACES\tPROJECT\tSTATUS\n");
  for (const auto& row : rows) {
    // The eight values must keep the order of the eight headings above. The namespaces are joined
    // with ", " into one cell, since a tab between them would start new columns.
    w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.name, row.cluster_type, row.qmva_project,
             row.ostrel_namespace, row.dqx_cluster_name,
             fmt::format("{}", fmt::join(row.namespaces, ", ")), row.project, row.status);
  }
  // The widths depend on later rows, so the writer holds the text back until it is flushed;
  // without this call the table could be missing from the output.
  w.Flush();
}

// Hands ownership of the commands to the group. A new cluster command has to be added here to be
// reachable, as the builders are local to this unit.
void AddClusterCommands(Command& group) {
  group.AddCommand(NewListClusterCommand());
  group.AddCommand(NewGetClusterCommand());
  group.AddCommand(NewAddClusterCommand());
  group.AddCommand(NewUpdateClusterCommand());
  group.AddCommand(NewRemoveClusterCommand());
}

}  // namespace vuvedu::plugin::instance
