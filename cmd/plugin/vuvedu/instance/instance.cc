/*
 * Builds the command group that manages VuveDU instances and carries out its subcommands. A
 * builder pairs an options object with a run function; the run function takes the active host
 * context and hands it, with the options, to an operation that opens a namespace session. The
 * operation first settles what depends on the session, such as default filters, the project ID or
 * a confirmation, and then calls pkg::instance through the session's client, directly or through a
 * step that takes a ready client. Errors travel back as a status to Finish, while a failed role
 * binding or a failed check for associated clusters only produces a warning.
 */
#include "cmd/plugin/vuvedu/instance/instance.h"

#include <iostream>

#include "cmd/plugin/vuvedu/instance/cluster.h"
#include "cmd/plugin/vuvedu/instance/support.h"
#include "cmd/plugin/vuvedu/instance/table.h"
#include "pkg/instance/cluster.h"
#include "pkg/instance/instance.h"
#include "pkg/instance/permission.h"
#include "platform/cli/args.h"
#include "platform/kube/status.h"
#include "runtime/config/config.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::plugin::instance {
namespace {

using api::v1alpha1::VuveDU;
using platform::cli::Command;
namespace svc = pkg::instance;

// The text that replaces secret values in what `instance get` prints.
constexpr std::string_view kMaskedValue = svc::kMaskedSecret;

// The option structs here are filled in two stages: a builder registers pointers to their members
// as flag targets, and parsing writes the values later. The values are therefore meaningful only
// inside the run function, not while the command is being built.
struct InstanceCreateOptions {
  std::string file_path;
};
struct InstanceApplyOptions {
  std::string file_path;
};
struct InstanceListOptions {
  std::string qmva_project;
  std::string ostrel_namespace;
  std::string output;
};
struct InstanceGetOptions {
  std::string qmva_project;
  std::string ostrel_namespace;
  std::string output;
};
struct InstanceUpgradeOptions {
  // Not a flag: the run function copies it from the single positional argument.
  std::string instance_name;
  std::string version;
  bool yes = false;
};
struct InstanceDeleteOptions {
  std::string instance_name;
  // Skips both questions a deletion can ask: the general one in DeleteInstance and the one about
  // associated clusters in DeleteInstanceWithClient.
  bool yes = false;
};
struct InstanceVersionsOptions {
  std::string output;
};

// The filter of `list` and `get`.
struct InstanceFilter {
  // The namespace comes first here, while the option structs put the project first. The list and
  // get commands fill this struct by position, and both members are strings, so swapping them
  // would still compile and would silently filter by the wrong values.
  std::string ostrel_namespace;
  std::string project_name;
};

// --- Steps with a ready client -------------------------------------------------------------

// Binds the instance role after a creation; failures become warnings.
void BindAfterCreation(kubeclient::Client& client, const VuveDU& instance) {
  // The instance already exists in the cluster at this point. The function returns nothing so that
  // a failed binding cannot turn a successful creation into a failed command.
  auto bound =
      svc::AutoBindRoleAfterCreation(client, instance.metadata.name, instance.metadata.namespace_);
  // Checked before the result is read, so that an interrupt during the binding is not reported as
  // an ordinary binding failure.
  ExitIfInterrupted();
  if (bound) {
    log::Info(
        "The vorncd instance is being created. You can use `qmv vuvedu instance get/list` command "
        "to get instance status.");
    return;
  }
  // The error is a variant. A refused permission carries its own message and is shown as it is;
  // the other case is a general error and gets advice on whom to contact.
  if (const auto* unauthorized = std::get_if<svc::ErrUnauthorizedToBind>(&bound.error())) {
    log::Warnf("Warning: %s", unauthorized->Message());
  } else {
    // std::get throws if the variant holds some other type, so this branch relies on errors::Error
    // being the only alternative left. A further error type needs its own branch above.
    log::Warnf(
        "Warning: bind role failed. error: %v. please contact your Organization Administrator to "
        "bind role later",
        std::get<errors::Error>(bound.error()));
  }
  // Reached after either warning: it tells the user that the creation itself went ahead, which the
  // warning alone would leave open.
  log::Warn(
      "The vorncd instance is being created, but WITHOUT role binding. You can use `qmv vuvedu "
      "instance get/list` command to get instance status.");
}

// Creates the instance and then binds the role, in that order, so a failed creation never attempts
// a binding. The instance is passed on by non-const reference, and the messages and the binding
// read its name and namespace after the call.
errors::Status CreateInstanceWithClient(kubeclient::Client& client, VuveDU& instance) {
  if (auto st = svc::CreateInstance(client, instance); !st) {
    // An existing instance gets a message with its name and namespace; other errors go back
    // unchanged.
    if (kube::IsAlreadyExists(st.error())) {
      return errors::Fail("instance {} already exists in namespace {}", instance.metadata.name,
                          instance.metadata.namespace_);
    }
    return st;
  }
  BindAfterCreation(client, instance);
  return {};
}

errors::Status ApplyInstanceWithClient(kubeclient::Client& client, VuveDU& instance) {
  auto created = svc::ApplyInstance(client, instance);
  if (!created) return errors::Fail(created.error());
  // The result is a flag: true means the instance was newly created and still needs its role
  // binding, false means an existing one was updated. An update therefore does no binding and
  // prints its own message.
  if (*created) {
    BindAfterCreation(client, instance);
  } else {
    log::Info("The vorncd instance has been updated successfully.");
  }
  return {};
}

errors::Status UpgradeInstanceWithClient(kubeclient::Client& client, const std::string& name,
                                         const std::string& ns, const std::string& version) {
  // The success message is logged only once the call has succeeded; an error goes back unchanged
  // and the caller reports it.
  if (auto st = svc::UpgradeInstance(client, name, ns, version); !st) return st;
  log::Info(gofmt::Sprintf("VuveDU instance %q in namespace %q upgraded to version %q.", name, ns,
                           version));
  return {};
}

errors::Status DeleteInstanceWithClient(kubeclient::Client& client, VuveDU& instance, bool yes) {
  // The lookup runs even with --yes, so its failure is still logged in that case. It only serves
  // the extra question below and must not block the deletion, which is why an error is a warning
  // here.
  auto targets = svc::ListManagedEntityClusters(client, nullptr);
  if (!targets) {
    log::Warnf("Failed to check associated clusters: %v. Proceeding with deletion...",
               targets.error());
  } else if (!targets->empty() && !yes) {
    // This is a second question, on top of the one DeleteInstance has already asked. Without --yes
    // and with two associated clusters the user confirms twice; with none, only once. It is
    // separate because those resources outlive the instance and would be adopted by a later one.
    if (!cli::AskToProceed(gofmt::Sprintf(
            "[WARNING] Associated Ostrel Namespaces and DQX clusters will persist in this "
            "namespace. A new Vorn CD instance created here will automatically adopt them.\nIf "
            "they are no longer needed, please remove them before deleting the Vorn CD "
            "instance.\nDo you want to continue deleting VuveDU Instance %s [y/N]? ",
            instance.metadata.name))) {
      ExitDeclined();
    }
  }
  if (auto st = svc::DeleteInstance(client, &instance); !st) {
    // An instance that is already gone counts as success, so repeating a deletion does not fail.
    // Only other errors are returned.
    if (kube::IsNotFound(st.error())) {
      log::Infof("vuvedu instance %s doesn't exist or has been deleted in namespace %s.",
                 instance.metadata.name, instance.metadata.namespace_);
      return {};
    }
    return st;
  }
  log::Info(
      "The vorncd instance is being deleted. Use `qmv vuvedu instance get/list` to check its "
      "status.");
  return {};
}

errors::Status ListVersionsWithClient(kubeclient::Client& client, const std::string& output) {
  std::vector<svc::InstanceVersion> versions;
  if (auto st = svc::ListInstanceVersions(client, versions); !st) return st;
  // The table printer and the row conversion are both passed, and the output format decides
  // between them. ordered_json keeps insertion order, so version is written before description.
  return PrintRows(versions, output, PrintInstVersionTable, [](const svc::InstanceVersion& v) {
    return nlohmann::ordered_json{{"version", v.version}, {"description", v.description}};
  });
}

// Turns a project name into its ID through the primary context the namespace context hangs
// under. The primary context's client is not tied to the interrupt.
errors::Result<std::string> ResolveQMVAProjectID(const utils::NamespacePluginContext& ns_ctx,
                                                 const std::string& project_name) {
  // The lookup goes from the parent context's name to its configuration, then to a checked primary
  // context, a client for it and finally the project. The first three steps add a prefix to their
  // error that says where the chain broke; the project lookup's error is returned as it is.
  log::Debugf("parent context name: %s", ns_ctx.parent_context);
  auto parent = runtime::config::GetContext(ns_ctx.parent_context);
  if (!parent)
    return std::unexpected(gofmt::Errorf("get parent context failed: %w", parent.error()));
  auto primary = utils::NewAndCheckHQZContext(*parent, utils::kScopePrimary);
  if (!primary)
    return std::unexpected(gofmt::Errorf("get primary context failed: %w", primary.error()));
  // A separate client is needed because the project is looked up through the primary context's
  // kube config, not through the namespace session's client.
  auto client = kubeclient::NewClient(context::Background(), (*primary)->Base().kube_config_path,
                                      (*primary)->Base().name, {});
  if (!client) {
    return std::unexpected(
        gofmt::Errorf("create kube client for primary context failed: %w", client.error()));
  }
  auto project = svc::GetProject(**client, project_name);
  if (!project) return std::unexpected(project.error());
  std::string id = project->GetID();
  log::Debugf("Resolved QMV Automation project ID: %s (project: %s)", id, project_name);
  return id;
}

// The project ID that `list` and `get` filter by: "" when no project name is given.
errors::Result<std::string> ProjectIDOfFilter(const utils::NamespacePluginContext& ns_ctx,
                                              const std::string& project_name) {
  // Returning early also avoids contacting the primary context at all, so an unfiltered list does
  // not depend on the parent context being reachable.
  if (project_name.empty()) return std::string();
  log::Debugf("qmva-project is not null, resolving QMV Automation project ID for project name: %s",
              project_name);
  return ResolveQMVAProjectID(ns_ctx, project_name);
}

// The instance as `instance get` prints it: secret values replaced.
nlohmann::ordered_json MaskedForPrinting(const VuveDU& instance) {
  // The masking works on a JSON copy, so the instance passed in keeps its real values.
  nlohmann::ordered_json value = instance.ToJSON();
  // Each level is tested with contains before it is indexed, because operator[] on a non-const
  // JSON object inserts a missing key. Without the tests, an instance with no oidc section would
  // be printed with one that holds only a masked secret.
  if (value.contains("spec")) {
    auto& spec = value["spec"];
    if (spec.contains("oidc") && spec["oidc"].contains("clientSecret")) {
      spec["oidc"]["clientSecret"] = kMaskedValue;
    }
    if (spec.contains("server") && spec["server"].contains("tlsCert") &&
        spec["server"]["tlsCert"].contains("key")) {
      spec["server"]["tlsCert"]["key"] = kMaskedValue;
    }
  }
  return value;
}

// --- Operations with the active host context ------------------------------------------------

errors::Status CreateInstance(const types::Context& host, VuveDU& instance) {
  // The session is opened under the interrupt context, and its error is rewrapped because the
  // result type differs from the status returned here. The other operations below open their
  // session the same way.
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  return CreateInstanceWithClient(*session->client, instance);
}

errors::Status ApplyInstance(const types::Context& host, VuveDU& instance) {
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  return ApplyInstanceWithClient(*session->client, instance);
}

errors::Status ListInstances(const types::Context& host, const InstanceFilter& filter,
                             const std::string& output) {
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  // No project name gives an empty ID, and an empty namespace is passed on as it is. Unlike
  // GetInstance, listing does not fall back to the current context's project and namespace.
  auto project_id = ProjectIDOfFilter(*session->context, filter.project_name);
  if (!project_id) return errors::Fail(project_id.error());
  auto records = svc::FetchInstances(*session->client, filter.ostrel_namespace, *project_id);
  if (!records) return errors::Fail(records.error());
  return PrintRows(GetVuveDUForList(*records), output, PrintInstanceTable,
                   [](const VuveDUForList& row) { return ToJSON(row); });
}

// Takes the filter by value because missing values are filled in from the session's context below.
errors::Status GetInstance(const types::Context& host, InstanceFilter filter,
                           const std::string& output) {
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  // The context is used only when both values are missing, so a project given by the user is never
  // combined with the context's namespace. With --qmva-project demo alone, the namespace stays
  // empty and the check below fails; with --ostrel-namespace dev alone, the project stays empty
  // and no project ID is resolved.
  if (filter.ostrel_namespace.empty() && filter.project_name.empty()) {
    filter.project_name = session->context->project;
    filter.ostrel_namespace = session->context->namespace_;
    log::Debugf(
        "No filter options provided, using current context. QMV Automation project: %s, "
        "OstrelNamespace: %s",
        filter.project_name, filter.ostrel_namespace);
  }
  // Also catches a current context that has no namespace itself, since the defaults have been
  // applied by now.
  if (filter.ostrel_namespace.empty()) return errors::Fail("ostrel-namespace is required");
  auto project_id = ProjectIDOfFilter(*session->context, filter.project_name);
  if (!project_id) return errors::Fail(project_id.error());
  auto instance = svc::GetInstance(*session->client, filter.ostrel_namespace, *project_id);
  if (!instance) return errors::Fail(instance.error());
  // There is no table form for a single instance, so -o table, which the list command accepts,
  // ends in the error below.
  if (output == "json" || output == "yaml") {
    return cli::PrintResource(MaskedForPrinting(*instance), output);
  }
  return errors::Fail("unknown output format: {}", output);
}

errors::Status RunInstanceUpgrade(const types::Context& host, const InstanceUpgradeOptions& opts) {
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  // A reference into the session's context, so the session must stay in scope for as long as ns is
  // used.
  const std::string& ns = session->context->namespace_;
  // Asked after the session is open, because the question names the namespace that the session
  // supplies.
  if (!opts.yes && !cli::AskToProceed(gofmt::Sprintf(
                       "Upgrade VuveDU instance %q in namespace %q to version %q? [y/N]: ",
                       opts.instance_name, ns, opts.version))) {
    ExitDeclined();
  }
  return UpgradeInstanceWithClient(*session->client, opts.instance_name, ns, opts.version);
}

errors::Status DeleteInstance(const types::Context& host, const InstanceDeleteOptions& opts) {
  // An empty string still counts as one argument, so `delete ""` passes the ExactArgs(1) check of
  // the command and has to be stopped here, before a session is opened.
  if (opts.instance_name.empty()) return errors::Fail("instance name cannot be empty");
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  // Only name and namespace are set: the deletion needs them to identify the instance, and nothing
  // is fetched beforehand.
  VuveDU instance;
  instance.metadata.name = opts.instance_name;
  instance.metadata.namespace_ = session->context->namespace_;
  if (!opts.yes &&
      !cli::AskToProceed(gofmt::Sprintf(
          "Will delete VuveDU instance: %s in Ostrel namespace: %s. Do you want to continue [y/N]?",
          instance.metadata.name, instance.metadata.namespace_))) {
    ExitDeclined();
  }
  return DeleteInstanceWithClient(*session->client, instance, opts.yes);
}

errors::Status ListVersions(const types::Context& host, const std::string& output) {
  auto session = OpenNamespaceSession(context::InterruptContext(), host);
  if (!session) return errors::Fail(session.error());
  return ListVersionsWithClient(*session->client, output);
}

// --- Commands -------------------------------------------------------------------------------

VuveDU LoadInstanceFile(const std::string& path) {
  VuveDU instance;
  auto st = utils::LoadFromYAML(instance, path);
  // The function has no error return, so a load failure is handed to CheckError here rather than
  // to the run functions of create and apply.
  if (!st) CheckError(&st.error());
  return instance;
}

std::unique_ptr<Command> NewCreateCommand() {
  // The options are shared because the flags keep a raw pointer into them while the run function
  // reads them later, after this builder has returned. The copy captured by the lambda keeps the
  // object alive; capturing by reference would leave both dangling. The other builders follow the
  // same pattern.
  auto opts = std::make_shared<InstanceCreateOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "create";
  cmd->short_description = "Create VuveDU instances";
  cmd->example =
      "\n# Create an VuveDU instance from yaml file\nqmv vuvedu instance create -f ./vuvedu.yaml\n";
  cmd->args = platform::cli::ArbitraryArgs;
  cmd->Flags().StringVarP(&opts->file_path, "file", "f", "",
                          "Configuration file or VuveDU objects from which to create a VuveDU "
                          "instance.");
  (void)cmd->MarkFlagRequired("file");
  cmd->run = [opts](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf("Create VuveDU instances with parameters: FilePath: %s\n", opts->file_path);
    // The context is obtained before the file is read, so a problem with the context shows up
    // first, whatever the file contains.
    types::Context host = ActiveContextOrExit();
    VuveDU instance = LoadInstanceFile(opts->file_path);
    return Finish(CreateInstance(host, instance));
  };
  return cmd;
}

std::unique_ptr<Command> NewApplyCommand() {
  auto opts = std::make_shared<InstanceApplyOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "apply";
  cmd->short_description = "Apply VuveDU instances";
  cmd->example =
      "\n# Apply an VuveDU instance from yaml file (create if not exists, update if exists)\nqmv "
      "vuvedu instance apply -f ./vuvedu.yaml\n";
  cmd->args = platform::cli::ArbitraryArgs;
  cmd->Flags().StringVarP(&opts->file_path, "file", "f", "",
                          "Configuration file or VuveDU objects from which to apply a VuveDU "
                          "instance.");
  (void)cmd->MarkFlagRequired("file");
  cmd->run = [opts](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf("Apply VuveDU instances with parameters: FilePath: %s\n", opts->file_path);
    types::Context host = ActiveContextOrExit();
    VuveDU instance = LoadInstanceFile(opts->file_path);
    return Finish(ApplyInstance(host, instance));
  };
  return cmd;
}

std::unique_ptr<Command> NewListCommand() {
  auto opts = std::make_shared<InstanceListOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "list";
  cmd->short_description = "List VuveDU instances";
  cmd->example =
      "\n# List VuveDU Instances\nqmv vuvedu instance list\n\n# List VuveDU Instances in JSON "
      "Format\nqmv vuvedu instance list -o json\n\n# List VuveDU Instances in YAML Format\nqmv "
      "vuvedu instance list -o yaml\n\n# List VuveDU Instances filtered by QMV Automation "
      "project\nqmv vuvedu instance list --qmva-project <QMV_AUTOMATION_PROJECT_NAME>\n\n# List "
      "VuveDU Instances filtered by Ostrel namespace\nqmv vuvedu instance list --qmva-project "
      "<QMV_AUTOMATION_PROJECT_NAME> --ostrel-namespace <OSTREL_NAMESPACE_NAME>\n";
  cmd->args = platform::cli::ArbitraryArgs;
  cmd->Flags().StringVar(&opts->qmva_project, "qmva-project", "",
                         "Filter VuveDU Instances by QMV Automation project.");
  cmd->Flags().StringVar(&opts->ostrel_namespace, "ostrel-namespace", "",
                         "Filter VuveDU Instances by Ostrel namespace.");
  cmd->Flags().StringVarP(&opts->output, "output", "o", "table",
                          "Output format. One of: json|yaml|table. table as default.");
  cmd->run = [opts](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf(
        "List VuveDU instances with parameters: QMV Automation project: %s, OstrelNamespace: %s, "
        "output: %s\n",
        opts->qmva_project, opts->ostrel_namespace, opts->output);
    types::Context host = ActiveContextOrExit();
    // The braces fill InstanceFilter by position: namespace first, then project.
    return Finish(ListInstances(host, {opts->ostrel_namespace, opts->qmva_project}, opts->output));
  };
  return cmd;
}

std::unique_ptr<Command> NewGetCommand() {
  auto opts = std::make_shared<InstanceGetOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "get";
  cmd->short_description = "Get VuveDU instance";
  cmd->example =
      "\n# Get VuveDU instance using namespace and project in current context\nqmv vuvedu "
      "instance get\n\n# Get VuveDU instance filtered by QMV Automation project and Ostrel "
      "namespace\nqmv vuvedu instance get --ostrel-namespace <OSTREL_NAMESPACE_NAME>\nqmv vuvedu "
      "instance get --qmva-project <QMV_AUTOMATION_PROJECT_NAME> --ostrel-namespace "
      "<OSTREL_NAMESPACE_NAME>\n\n# Get VuveDU instance in JSON format\nqmv vuvedu instance get "
      "--qmva-project <QMV_AUTOMATION_PROJECT_NAME> --ostrel-namespace <OSTREL_NAMESPACE_NAME> -o "
      "json\n";
  // Takes no positional arguments, so `get my-vorncd` is rejected instead of the name being
  // ignored: the instance is found by namespace and project, not by name.
  cmd->args = platform::cli::NoArgs;
  cmd->Flags().StringVar(&opts->qmva_project, "qmva-project", "",
                         "Filter VuveDU instance by QMV Automation project.");
  cmd->Flags().StringVar(&opts->ostrel_namespace, "ostrel-namespace", "",
                         "Filter VuveDU instance by Ostrel namespace.");
  cmd->Flags().StringVarP(&opts->output, "output", "o", "yaml",
                          "Output format. One of: json|yaml. yaml as default.");
  cmd->run = [opts](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf(
        "Get VuveDU instance with parameters: QMV Automation project: %s, OstrelNamespace: %s, "
        "Output: %s\n",
        opts->qmva_project, opts->ostrel_namespace, opts->output);
    types::Context host = ActiveContextOrExit();
    return Finish(GetInstance(host, {opts->ostrel_namespace, opts->qmva_project}, opts->output));
  };
  return cmd;
}

std::unique_ptr<Command> NewUpgradeCommand() {
  auto opts = std::make_shared<InstanceUpgradeOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "upgrade VUVEDU_INSTANCE_NAME";
  cmd->short_description = "Upgrade VuveDU instance";
  cmd->example =
      "\n# Upgrade an VuveDU instance in the current context namespace to a target package "
      "version\nqmv vuvedu instance upgrade my-vorncd --version 3.1.9+tolvar.1-dqx.1\n\n# Skip "
      "confirmation prompt\nqmv vuvedu instance upgrade my-vorncd --version 3.1.9+tolvar.1-dqx.1 "
      "-y\n";
  // Exactly one argument is required, which is what makes reading args[0] in the run function
  // valid.
  cmd->args = platform::cli::ExactArgs(1);
  cmd->Flags().StringVarP(&opts->version, "version", "v", "",
                          "Target VuveDU Brisl package version (spec.version).");
  cmd->Flags().BoolVarP(&opts->yes, "yes", "y", false, "Skip explicit confirmation");
  (void)cmd->MarkFlagRequired("version");
  cmd->run = [opts](Command&, const platform::cli::Args& args) -> errors::Status {
    opts->instance_name = args[0];
    log::Debugf("Upgrade VuveDU instance: name=%s version=%s", opts->instance_name, opts->version);
    types::Context host = ActiveContextOrExit();
    return Finish(RunInstanceUpgrade(host, *opts));
  };
  return cmd;
}

std::unique_ptr<Command> NewDeleteCommand() {
  auto opts = std::make_shared<InstanceDeleteOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "delete VUVEDU_INSTANCE_NAME";
  cmd->short_description = "Delete VuveDU instance";
  cmd->example =
      "\n# Delete an VuveDU instance by name in current context namespace\nqmv vuvedu instance "
      "delete <VUVEDU_INSTANCE_NAME>\n\n# Delete an VuveDU instance without confirmation "
      "prompt\nqmv vuvedu instance delete <VUVEDU_INSTANCE_NAME> -y\n";
  cmd->args = platform::cli::ExactArgs(1);
  cmd->Flags().BoolVarP(&opts->yes, "yes", "y", false, "Skip explicit confirmation");
  cmd->run = [opts](Command&, const platform::cli::Args& args) -> errors::Status {
    opts->instance_name = args[0];
    log::Debugf("Delete VuveDU instances with parameters: InstanceName: %s\n", opts->instance_name);
    // The positional name is stored in the options first, so that DeleteInstance receives the name
    // and the --yes flag together.
    types::Context host = ActiveContextOrExit();
    return Finish(DeleteInstance(host, *opts));
  };
  return cmd;
}

std::unique_ptr<Command> NewVersionsCommand() {
  auto opts = std::make_shared<InstanceVersionsOptions>();
  auto cmd = std::make_unique<Command>();
  cmd->use = "versions";
  cmd->short_description = "List available versions that support installation of vorncd instance";
  cmd->example =
      "\n# List available VuveDU Instances versions that support installation\nqmv vuvedu "
      "instance versions\n";
  cmd->args = platform::cli::ArbitraryArgs;
  cmd->Flags().StringVarP(&opts->output, "output", "o", "table",
                          "Output format. One of: json|yaml|table. table as default.");
  cmd->run = [opts](Command&, const platform::cli::Args&) -> errors::Status {
    log::Debugf("List VuveDU versions with parameters: output: %s", opts->output);
    types::Context host = ActiveContextOrExit();
    return Finish(ListVersions(host, opts->output));
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewInstanceCommand() {
  auto cmd = std::make_unique<Command>();
  cmd->use = "instance";
  cmd->short_description = "Vuvedu Instance Operations";
  cmd->run = [](Command& self, const platform::cli::Args&) -> errors::Status {
    // Calling the group without a subcommand prints the help but ends with exit code 1, so a
    // script does not take it for success. The lambda has no return statement after Exit and so
    // depends on Exit never returning.
    InstancePrintHelp(self, std::cout);
    process::Exit(1);
  };
  cmd->SetHelpFunc([](Command& c, const platform::cli::Args&) { InstancePrintHelp(c, std::cout); });
  // Usage is expected as a string while the help printer writes to a stream, so the text is
  // collected in a buffer. Help and usage thus share one printer and cannot drift apart.
  cmd->SetUsageFunc([](const Command& c) {
    std::ostringstream out;
    InstancePrintHelp(c, out);
    return out.str();
  });
  cmd->AddCommand(NewCreateCommand());
  cmd->AddCommand(NewListCommand());
  cmd->AddCommand(NewGetCommand());
  cmd->AddCommand(NewApplyCommand());
  cmd->AddCommand(NewUpgradeCommand());
  cmd->AddCommand(NewDeleteCommand());
  cmd->AddCommand(NewVersionsCommand());
  // Adds the cluster commands to the same group, after the seven instance commands above. It takes
  // the command by reference, so it has to run before ownership is returned to the caller.
  AddClusterCommands(*cmd);
  return cmd;
}

}  // namespace vuvedu::plugin::instance
