// `cluster`: the clusters the service deploys to.
#include "cmd/vuvedu/commands/cluster.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/cluster.h"
#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/cluster_patch.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apiclient/cluster/cluster.h"
#include "platform/kube/dynamic.h"
#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/clusterauth/clusterauth.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"
#include "util/text/label/label.h"

namespace vuvedu::commands {

namespace cmdutil = ::vuvedu::cmd::util;
namespace {

using namespace std::chrono_literals;
namespace clustersvc = ::vuvedu::apiclient::cluster;
using v1alpha1::Cluster;

// Called only when a subcommand runs. `add` does so late, after the credentials for the target
// cluster have been obtained, while the others open it before their first request.
apiclient::ServiceClient OpenClusterClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewClusterClientOrDie();
}

// A selector beginning with http:// or https:// names a server; anything else a cluster name.
clustersvc::ClusterQuery QueryBySelector(const std::string& selector) {
  if (selector.starts_with("http://") || selector.starts_with("https://")) {
    return {.server = selector};
  }
  return {.name = selector};
}

// The flag's values when it was given at least once; else no list.
std::optional<std::vector<std::string>> GivenList(const pcli::Command& cmd, std::string_view flag,
                                                  const std::vector<std::string>& values) {
  // Changed tells a flag that was left out from one given with an empty value, which the vector
  // alone cannot show. `set` depends on this to leave labels alone when no --label was given.
  if (!cmd.Flags().Changed(flag)) return std::nullopt;
  return values;
}

// Passes a missing list on to the parser as missing, so the result can still tell "not given" from
// "given". A malformed value must end the program in CheckError, since the next line dereferences
// the result.
std::optional<std::map<std::string, std::string>> ParseLabelsOrDie(
    const std::optional<std::vector<std::string>>& values) {
  auto parsed = label::Parse(values);
  cli::CheckError(parsed);
  return *parsed;
}

// An empty list means the cluster is not limited to certain namespaces. Otherwise the separator is
// added before every name but the first: "a" and "b" give "a, b".
std::string FormatNamespaces(const Cluster& c) {
  if (c.namespaces.empty()) return "all namespaces";
  std::string joined;
  for (const auto& ns : c.namespaces) joined += (joined.empty() ? "" : ", ") + ns;
  return joined;
}

// Credentials are shown only as true or false: the certificate data, user name and bearer token
// are tested for being empty and their values are not printed. Keep that when adding a line, since
// this output goes to the terminal.
void PrintClusterDetails(const std::vector<Cluster>& clusters) {
  for (const auto& c : clusters) {
    std::cout << "Cluster information\n\n";
    std::cout << gofmt::Sprintf("  Server URL:            %s\n", c.server);
    std::cout << gofmt::Sprintf("  Server Name:           %s\n", c.name.empty() ? "-" : c.name);
    std::cout << gofmt::Sprintf("  Server Version:        %s\n", c.info.server_version);
    std::cout << gofmt::Sprintf("  Namespaces:        \t %s\n", FormatNamespaces(c));
    std::cout << "\nTLS configuration\n\n";
    std::cout << gofmt::Sprintf("  Client cert:           %v\n",
                                !c.config.tls_client_config.cert_data.empty());
    // Negated, so that true means the server's certificate is checked.
    std::cout << gofmt::Sprintf("  Cert validation:       %v\n",
                                !c.config.tls_client_config.insecure);
    std::cout << "\nAuthentication\n\n";
    std::cout << gofmt::Sprintf("  Basic authentication:  %v\n", !c.config.username.empty());
    std::cout << gofmt::Sprintf("  oAuth authentication:  %v\n", !c.config.bearer_token.empty());
    std::cout << gofmt::Sprintf("  AWS authentication:    %v\n",
                                c.config.aws_auth_config.has_value());
    std::cout << gofmt::Sprintf("\nDisable compression: %v\n", c.config.disable_compression);
    std::cout << gofmt::Sprintf("\nUse proxy: %v\n", !c.config.proxy_url.empty());
    std::cout << "\n";
  }
}

void PrintClusterTable(const std::vector<Cluster>& clusters) {
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("SERVER\tNAME\tVERSION\tSTATUS\tMESSAGE\tPROJECT\n");
  for (const auto& c : clusters) {
    // A cluster limited to namespaces shows how many next to its URL, so two of them give
    // "<server> (2 namespaces)". An unlimited one shows the URL alone.
    std::string server = c.namespaces.empty()
                             ? c.server
                             : gofmt::Sprintf("%s (%d namespaces)", c.server, c.namespaces.size());
    w.Write(gofmt::Sprintf("%s\t%s\t%s\t%s\t%s\t%s\n", server, c.name, c.info.server_version,
                           c.info.connection_state.status, c.info.connection_state.message,
                           c.project));
  }
  w.Flush();
}

void PrintClusterServers(const std::vector<Cluster>& clusters) {
  for (const auto& c : clusters) std::cout << c.server << "\n";
}

// `get` passes true for `single` and `list` passes false; both build the same array and leave the
// difference in shape to PrintResourceList. The clusters pass through the API codec first, so the
// output has the codec's field names and order.
void PrintClusterObjects(const std::vector<Cluster>& clusters, const std::string& output,
                         bool single) {
  auto items = nlohmann::ordered_json::array();
  for (const auto& c : clusters) items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(c)));
  cli::CheckError(cli::PrintResourceList(items, output, single));
}

// Whether two server URLs name the same server (a trailing slash aside).
bool SameServer(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

}  // namespace

// Builds the connection settings for one named kubeconfig context, used by `add` to reach the new
// cluster and by `rm` to clean up an old one.
errors::Result<kube::RestConfig> GetRestConfig(const kube::LoadingRules& rules,
                                               const std::string& context_name) {
  auto config = kube::ClientConfig(rules, {}).RawConfig();
  if (!config) return errors::Fail(config.error());
  // Tested here so that a missing context comes back as kNotFound. `rm` looks for that code to
  // tell a cluster without a local context from a kubeconfig that cannot be read.
  if (!config->contexts.contains(context_name)) {
    return errors::Fail(
        errors::Error(errors::Code::kNotFound,
                      gofmt::Sprintf("context %s does not exist in kubeconfig", context_name)));
  }
  // The override selects the named context in place of the file's own current one, for this
  // configuration only; the kubeconfig is not written.
  kube::ConfigOverrides overrides;
  overrides.current_context = context_name;
  return kube::RestConfigFromKubeConfig(*config, overrides);
}

// Works in three stages: connect to the target cluster through its kubeconfig context, obtain
// credentials for it, and register the record with the service. Credentials come first, so a
// failure there ends the command before the service hears of the cluster.
std::unique_ptr<pcli::Command> NewClusterAddCommand(ClientOptionsPtr opts, KubeconfigRules rules) {
  struct Flags {
    cmdutil::ClusterOptions cluster;
    bool yes = false;
    std::vector<std::string> labels;
    std::vector<std::string> annotations;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add CONTEXT";
  cmd->short_description = "vuvedu cluster add CONTEXT";
  cmd->run = [opts, rules, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto& o = f->cluster;
    if (args.empty()) {
      log::Error("Choose a context name from:");
      cmdutil::PrintKubeContexts(*rules);
      process::Exit(1);
    }
    // Both options name the address to register, so they cannot be combined. The check comes
    // before the target cluster is contacted.
    if (o.in_cluster && !o.cluster_endpoint.empty()) {
      cli::Fatal(1, "Can only use one of --in-cluster or --cluster-endpoint");
    }
    const std::string& context_name = args[0];
    auto config = GetRestConfig(*rules, context_name);
    cli::CheckError(config);
    // Set before the client is made, so that this command's own calls to the cluster use the proxy
    // too. The same configuration later goes into the record.
    if (!o.proxy_url.empty()) {
      auto proxy = v1alpha1::ParseProxyUrl(o.proxy_url);
      cli::CheckError(proxy);
      config->proxy_url = *proxy;
    }
    auto kube_client = kube::DynamicClient::New(*config);
    cli::CheckError(kube_client);

    std::string bearer_token;
    std::optional<v1alpha1::AWSAuthConfig> aws;
    std::optional<v1alpha1::ExecProviderConfig> exec;
    // The first source that was given wins, in the order AWS, exec command, existing service
    // account; with none of them a manager account is installed. With both --aws-cluster-name and
    // --service-account, AWS is used and no token is fetched. In the AWS and exec cases
    // bearer_token stays empty.
    if (!o.aws_cluster_name.empty()) {
      aws = v1alpha1::AWSAuthConfig{
          .cluster_name = o.aws_cluster_name, .role_arn = o.aws_role_arn, .profile = o.aws_profile};
    } else if (!o.exec_provider_command.empty()) {
      exec = v1alpha1::ExecProviderConfig{.command = o.exec_provider_command,
                                          .args = o.exec_provider_args,
                                          .env = o.exec_provider_env,
                                          .api_version = o.exec_provider_api_version,
                                          .install_hint = o.exec_provider_install_hint};
    } else if (!o.service_account.empty()) {
      auto token = clusterauth::GetServiceAccountBearerToken(**kube_client, o.system_namespace,
                                                             o.service_account, 30s);
      cli::CheckError(token);
      bearer_token = *token;
    } else {
      // The question needs a terminal to be seen, so it is asked only when standard output is one
      // and --yes was not given. In a pipeline the installation goes ahead without asking.
      if (term::IsTerminal(term::kStdout) && !f->yes) {
        std::string question = gofmt::Sprintf(
            "WARNING: This will create a service account `vuvedu-manager` on the cluster "
            "referenced by context `%s` with full %s level privileges. Do you want to continue "
            "[y/N]? ",
            context_name, o.namespaces.empty() ? "cluster" : "namespace");
        if (!cli::AskToProceed(question)) process::Exit(1);
      }
      auto token =
          InstallClusterManagerRBACWithStavelCheck(opts, c, **kube_client, *config, f->yes, o);
      cli::CheckError(token);
      bearer_token = *token;
    }
    auto labels = ParseLabelsOrDie(GivenList(c, "label", f->labels));
    auto annotations = ParseLabelsOrDie(GivenList(c, "annotation", f->annotations));

    auto client = OpenClusterClient(opts, c);
    // The context name doubles as the cluster name unless --name is given. `rm` counts on this: it
    // looks for a kubeconfig context with the cluster's name to find the manager account.
    Cluster cluster = cmdutil::NewCluster(o.name.empty() ? context_name : o.name, o.namespaces,
                                          o.cluster_resources, *config, bearer_token, aws, exec,
                                          labels, annotations);
    // The kubeconfig address is the one that works from this machine, which may not be the one the
    // service should use. These options replace it in the record only; kube_client keeps the
    // address it was made with.
    if (o.InClusterEndpoint()) {
      cluster.server = std::string(v1alpha1::kKubernetesInternalAPIServerAddr);
    } else if (o.cluster_endpoint == "kube-public") {
      auto endpoint = cmdutil::GetKubePublicEndpoint(**kube_client);
      // A failed lookup and an empty address are treated alike: the record keeps the kubeconfig
      // address and the command goes on. "<nil>" in the warning stands for a lookup that succeeded
      // but held no address.
      if (!endpoint || endpoint->first.empty()) {
        log::Warnf("Failed to find the cluster endpoint from kube-public data: %v",
                   endpoint ? std::string("<nil>") : endpoint.error().message());
        log::Infof("Falling back to the endpoint '%s' as listed in the kubeconfig context",
                   cluster.server);
      } else {
        // Address and CA data must change together, because the certificate presented at the new
        // address is checked against this CA.
        cluster.server = endpoint->first;
        cluster.config.tls_client_config.ca_data = endpoint->second;
      }
    }
    // Zero is a shard of its own, so only a negative value leaves the shard unset.
    if (o.shard >= 0) cluster.shard = o.shard;
    if (!o.project.empty()) cluster.project = o.project;
    auto created =
        client.Call(c.Context(), clustersvc::kCreate,
                    clustersvc::ClusterCreateRequest{.cluster = cluster, .upsert = o.upsert});
    // Not handed to CheckError: the error, if there is one, goes to the message function together
    // with the address that was finally registered and the options.
    std::optional<errors::Error> create_error;
    if (!created) create_error = created.error();
    PrintStavelClusterAddMessage(create_error, cluster.server, o);
    return {};
  };
  // The present path serves as the default too, so registering the flag does not wipe a path
  // already set in `rules`. The flag writes into the shared object, and `run` sees the new value
  // through its copy of the pointer.
  cmd->PersistentFlags().StringVar(&rules->explicit_path, "kubeconfig", rules->explicit_path,
                                   "use a particular kubeconfig file");
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->cluster.upsert, "upsert", false,
             "Override an existing cluster with the same name even if the spec differs");
  fl.StringVar(&f->cluster.service_account, "service-account", "",
               gofmt::Sprintf("System namespace service account to use for kubernetes resource "
                              "management. If not set then default %q SA will be created",
                              clusterauth::kManagerServiceAccount));
  fl.StringVar(&f->cluster.system_namespace, "system-namespace",
               clusterauth::kDefaultSystemNamespace, "Use different system namespace");
  fl.BoolVarP(&f->yes, "yes", "y", false, "Skip explicit confirmation");
  fl.StringArrayVar(&f->labels, "label", {}, "Set metadata labels (e.g. --label key=value)");
  fl.StringArrayVar(&f->annotations, "annotation", {},
                    "Set metadata annotations (e.g. --annotation key=value)");
  cmdutil::AddClusterFlags(*cmd, f->cluster);
  fl.StringVar(&f->cluster.proxy_url, "proxy-url", "", "use proxy to connect cluster");
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterGetCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get SERVER/NAME";
  cmd->short_description = "Get cluster information";
  cmd->example = cli::Examples(R"(
  # Show the cluster registered under this server URL
  vuvedu cluster get https://12.34.567.89

  # Show the cluster named "in-cluster"
  vuvedu cluster get in-cluster

  # Show the cluster named "cluster-name" as JSON
  vuvedu cluster get cluster-name -o json)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, !args.empty());
    auto client = OpenClusterClient(opts, c);
    std::vector<Cluster> clusters;
    // All selectors are fetched before anything is printed, so a failing lookup ends the command
    // without partial output.
    for (const auto& selector : args) {
      auto cluster = client.Call(c.Context(), clustersvc::kGet, QueryBySelector(selector));
      cli::CheckError(cluster);
      clusters.push_back(std::move(*cluster));
    }
    // The default is yaml; an explicitly empty --output falls to the wide form instead.
    if (*output == "json" || *output == "yaml") {
      PrintClusterObjects(clusters, *output, true);
    } else if (output->empty() || *output == "wide") {
      PrintClusterDetails(clusters);
    } else if (*output == "server") {
      PrintClusterServers(clusters);
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "yaml",
                          "Output format. One of: json|yaml|wide|server");
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterListCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List configured clusters";
  cmd->example = cli::Examples(R"(
  # List the clusters as a table (the default wide output)
  vuvedu cluster list

  # List the clusters of the API server at that address
  vuvedu cluster list --server <VUVEDU_API_SERVER_URL>

  # List the clusters as JSON
  vuvedu cluster list -o json

  # List the clusters as YAML
  vuvedu cluster list -o yaml

  # List only the server URLs
  vuvedu cluster list -o server)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto client = OpenClusterClient(opts, c);
    // An empty query sets neither name nor server, so the listing is not narrowed.
    auto list = client.Call(c.Context(), clustersvc::kList, clustersvc::ClusterQuery{});
    cli::CheckError(list);
    if (output->empty() || *output == "wide") {
      PrintClusterTable(list->items);
    } else if (*output == "json" || *output == "yaml") {
      PrintClusterObjects(list->items, *output, false);
    } else if (*output == "server") {
      PrintClusterServers(list->items);
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|server");
  return cmd;
}

// For each selector: ask, delete the record, then try to remove the manager account from the
// cluster itself. The last step needs a kubeconfig context with the cluster's name that points to
// the same server, and is left out otherwise.
std::unique_ptr<pcli::Command> NewClusterRemoveCommand(ClientOptionsPtr opts,
                                                       KubeconfigRules rules) {
  auto yes = std::make_shared<bool>(false);
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rm SERVER/NAME";
  cmd->short_description = "Remove cluster credentials";
  cmd->example = cli::Examples(R"(
  # Remove the cluster registered under this server URL
  vuvedu cluster rm https://12.34.567.89

  # Remove the cluster named "cluster-name"
  vuvedu cluster rm cluster-name)");
  cmd->run = [opts, rules, yes](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, !args.empty());
    auto client = OpenClusterClient(opts, c);
    // Set by the "all" answer and kept for the rest of the loop. For `rm a b c` answered with no
    // and then all, a is kept while b and c are removed, c without a question.
    bool confirm_all = false;
    for (const auto& selector : args) {
      // Preset to yes, so that --yes or an earlier "all" passes the check below with no prompt.
      std::string answer = "y";
      if (!*yes && args.size() == 1) {
        answer = cli::AskToProceedS(
            "Are you sure you want to remove '" + selector +
            "'? Any Apps deploying to this cluster will go to health status Unknown.[y/n] ");
      } else if (!*yes && !confirm_all) {
        answer = cli::AskToProceedS(
            "Are you sure you want to remove '" + selector +
            "'? Any Apps deploying to this cluster will go to health status Unknown.[y/n/A] where "
            "'A' is to remove all specified clusters without prompting. Any Apps deploying to "
            "these clusters will go to health status Unknown. ");
        if (answer == "a") {
          answer = "y";
          confirm_all = true;
        }
      }
      // Skips just this selector; the loop goes on to the next one.
      if (answer != "y") {
        std::cout << "The command to remove '" + selector + "' was cancelled.\n";
        continue;
      }
      auto query = QueryBySelector(selector);
      // Fetched before the delete because the cleanup needs the record's name, server and
      // namespaces, which cannot be asked for once it is gone. A selector that cannot be fetched
      // also ends the command before anything is deleted for it.
      auto cluster = client.Call(c.Context(), clustersvc::kGet, query);
      cli::CheckError(cluster);
      cli::CheckError(client.Call(c.Context(), clustersvc::kDelete, query));
      std::cout << gofmt::Sprintf("Cluster '%s' removed\n", selector);
      auto config = GetRestConfig(*rules, cluster->name);
      // The record is gone, which is what was asked; a cluster registered under another name
      // than its context's, or from another machine, leaves its manager account to the user.
      // Said on standard output: core mode keeps warnings quiet.
      if (!config && errors::CodeOf(config.error()) == errors::Code::kNotFound) {
        std::cout << gofmt::Sprintf("The manager account on '%s' was not removed: %s\n",
                                    cluster->server, config.error().message());
        continue;
      }
      // Errors other than a missing context, such as an unreadable kubeconfig, end the command
      // here, and later selectors are not processed.
      cli::CheckError(config);
      // A context that only shares the cluster's name may lead to another cluster: its manager
      // account is not ours to remove.
      if (!SameServer(config->host, cluster->server)) {
        log::Warnf(
            "The kubeconfig context %q points to %s, not to the removed cluster's server %s: the "
            "manager account was not removed from either",
            cluster->name, config->host, cluster->server);
        continue;
      }
      auto kube_client = kube::DynamicClient::New(*config);
      cli::CheckError(kube_client);
      cli::CheckError(UninstallClusterManagerRBACWithStavelCheck(opts, c, **kube_client, *config,
                                                                 cluster->namespaces));
    }
    return {};
  };
  cmd->Flags().BoolVarP(yes.get(), "yes", "y", false,
                        "Turn off prompting to confirm remove of cluster resources");
  return cmd;
}

// The renewal is a single request to the service, which does the work with what it holds. No
// kubeconfig is read, so unlike `add` and `rm` this command takes no rules.
std::unique_ptr<pcli::Command> NewClusterRotateAuthCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rotate-auth SERVER/NAME";
  cmd->short_description = "vuvedu cluster rotate-auth SERVER/NAME";
  cmd->example = cli::Examples(R"(
  # Renew the manager account token of the cluster registered under this server URL
  vuvedu cluster rotate-auth https://12.34.567.89

  # Renew the manager account token of the cluster named "cluster-name"
  vuvedu cluster rotate-auth cluster-name)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto client = OpenClusterClient(opts, c);
    cli::CheckError(client.Call(c.Context(), clustersvc::kRotateAuth, QueryBySelector(args[0])));
    std::cout << gofmt::Sprintf("Cluster '%s' rotated auth\n", args[0]);
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterSetCommand(ClientOptionsPtr opts) {
  struct Flags {
    cmdutil::ClusterOptions cluster;
    std::vector<std::string> labels;
    std::vector<std::string> annotations;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "set NAME";
  cmd->short_description = "Set cluster information";
  cmd->example = cli::Examples(R"(
  # Rename the cluster and let it manage every namespace
  vuvedu cluster set CLUSTER_NAME --name new-cluster-name --namespace '*'

  # Rename the cluster and let it manage two namespaces
  vuvedu cluster set CLUSTER_NAME --name new-cluster-name --namespace namespace-one --namespace namespace-two)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto client = OpenClusterClient(opts, c);
    // The update carries a mostly empty Cluster, so this list is what tells a field to be changed
    // from one that was merely not filled in. A new flag needs an entry here as well as its value
    // in `partial`.
    std::vector<std::string> fields;
    // The name counts only when it is not empty, so an empty --name is ignored. The other fields
    // go by Changed, so an explicitly given value counts even if it is empty.
    if (!f->cluster.name.empty()) fields.push_back("name");
    if (c.Flags().Changed("namespace")) fields.push_back("namespaces");
    if (c.Flags().Changed("label")) fields.push_back("labels");
    if (c.Flags().Changed("annotation")) fields.push_back("annotations");
    // A copy, since the star is rewritten below and the flag's own value should stay as typed.
    auto namespaces = f->cluster.namespaces;
    // A lone "*" is sent as a list with one empty string, not as an empty list. With "*" next to
    // another name the size is 2 and the list is sent as typed.
    if (namespaces.size() == 1) {
      std::string lower = namespaces[0];
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "*") namespaces[0].clear();
    }
    auto labels = ParseLabelsOrDie(GivenList(c, "label", f->labels));
    auto annotations = ParseLabelsOrDie(GivenList(c, "annotation", f->annotations));
    // Nothing is sent without a field to change, and the command still ends with success.
    if (fields.empty()) {
      std::cout << "Specify the cluster field to be updated.\n";
      return {};
    }
    Cluster partial;
    partial.name = f->cluster.name;
    partial.namespaces = namespaces;
    if (labels) partial.labels = *labels;
    if (annotations) partial.annotations = *annotations;
    // The cluster is addressed by name only. `get` and `rm` sort out URLs with QueryBySelector,
    // but a URL given here would be looked up as a name.
    auto updated = client.Call(c.Context(), clustersvc::kUpdate,
                               clustersvc::ClusterUpdateRequest{
                                   .cluster = partial,
                                   .updated_fields = fields,
                                   .id = clustersvc::ClusterID{.type = "name", .value = args[0]}});
    // The hint must be printed before CheckError, which ends the program on the same error.
    if (!updated && errors::CodeOf(updated.error()) == errors::Code::kPermissionDenied) {
      log::Error(
          "Ensure that the cluster is present and you have the necessary permissions to update "
          "the cluster");
    }
    cli::CheckError(updated);
    std::cout << gofmt::Sprintf("Cluster '%s' updated.\n", args[0]);
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVar(&f->cluster.name, "name", "", "Overwrite the cluster name");
  fl.StringArrayVar(&f->cluster.namespaces, "namespace", {},
                    "List of namespaces which are allowed to manage. Specify '*' to manage all "
                    "namespaces");
  fl.StringArrayVar(&f->labels, "label", {}, "Set metadata labels (e.g. --label key=value)");
  fl.StringArrayVar(&f->annotations, "annotation", {},
                    "Set metadata annotations (e.g. --annotation key=value)");
  return cmd;
}

std::unique_ptr<pcli::Command> NewClusterCommand(ClientOptionsPtr opts, KubeconfigRules rules) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "cluster";
  cmd->short_description = "Manage cluster credentials";
  cmd->example = cli::Examples(R"(
  # List the registered clusters as JSON
  vuvedu cluster list -o json

  # Register the cluster of a kubeconfig context
  vuvedu cluster add CONTEXT_NAME

  # Show one cluster in the wide form
  vuvedu cluster get CONTEXT_NAME -o wide

  # Remove a cluster
  vuvedu cluster rm CLUSTER_NAME

  # Rename a cluster and let it manage two namespaces
  vuvedu cluster set CLUSTER_NAME --name new-cluster-name --namespace namespace-one --namespace namespace-two)");
  // As no return statement follows, this relies on process::Exit not coming back.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // Only `add` and `rm` get the kubeconfig rules, as they alone connect to the target cluster
  // themselves; the others talk just to the service. Both share one rules object through the
  // pointer. The parent command takes ownership of each subcommand.
  cmd->AddCommand(NewClusterAddCommand(opts, rules));
  cmd->AddCommand(NewClusterGetCommand(opts));
  cmd->AddCommand(NewClusterListCommand(opts));
  cmd->AddCommand(NewClusterRemoveCommand(opts, rules));
  cmd->AddCommand(NewClusterRotateAuthCommand(opts));
  cmd->AddCommand(NewClusterSetCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
