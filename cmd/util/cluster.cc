/*
 * Registers the cluster flags, builds cluster records from a Kubernetes client configuration,
 * looks up a cluster's public endpoint and prints the contexts of a kubeconfig. The functions
 * share no state; a caller links them by passing parsed ClusterOptions values on to NewCluster.
 * They fail in two ways: GetKubePublicEndpoint returns its errors, while NewCluster and
 * PrintKubeContexts end the program through cli::CheckError.
 */
#include "cmd/util/cluster.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "util/cli/fatal.h"
#include "util/io/io.h"
#include "util/jsonread/jsonread.h"
#include "util/tabwriter/tabwriter.h"
#include "util/yaml/yaml.h"

namespace vuvedu::cmd::util {

// The flag set keeps pointers into opts, so opts must outlive the parsing of the command, and its
// fields hold the user's values only after that parsing.
void AddClusterFlags(pcli::Command& cmd, ClusterOptions& opts) {
  auto& fl = cmd.Flags();
  fl.BoolVar(&opts.in_cluster, "in-cluster", false,
             "Indicates VuveDU resides inside this cluster and should connect using the internal "
             "k8s hostname (kubernetes.default.svc)");
  fl.StringVar(&opts.aws_cluster_name, "aws-cluster-name", "",
               "AWS Cluster name if set then aws cli eks token command will be used to access "
               "cluster");
  fl.StringVar(&opts.aws_role_arn, "aws-role-arn", "",
               "Optional AWS role arn. If set then AWS IAM Authenticator assumes a role to perform "
               "cluster operations instead of the default AWS credential provider chain.");
  fl.StringVar(&opts.aws_profile, "aws-profile", "",
               "Optional AWS profile. If set then AWS IAM Authenticator uses this profile to "
               "perform cluster operations instead of the default AWS credential provider chain.");
  fl.StringArrayVar(&opts.namespaces, "namespace", {},
                    "List of namespaces which are allowed to manage");
  fl.BoolVar(&opts.cluster_resources, "cluster-resources", false,
             "Indicates if cluster level resources should be managed. The setting is used only if "
             "list of managed namespaces is not empty.");
  fl.StringVar(&opts.name, "name", "", "Overwrite the cluster name");
  fl.StringVar(&opts.project, "project", "", "project of the cluster");
  // The default of -1 keeps "not set" apart from shard 0, which is a number a user can ask for.
  fl.Int64Var(&opts.shard, "shard", -1, "Cluster shard number; inferred from hostname if not set");
  fl.StringVar(&opts.exec_provider_command, "exec-command", "",
               "Command to run to provide client credentials to the cluster. You may need to build "
               "a custom VuveDU image to ensure the command is available at runtime.");
  fl.StringArrayVar(&opts.exec_provider_args, "exec-command-args", {},
                    "Arguments to supply to the --exec-command executable");
  fl.StringToStringVar(&opts.exec_provider_env, "exec-command-env", {},
                       "Environment vars to set when running the --exec-command executable");
  fl.StringVar(&opts.exec_provider_api_version, "exec-command-api-version", "",
               "Preferred input version of the ExecInfo for the --exec-command executable");
  fl.StringVar(&opts.exec_provider_install_hint, "exec-command-install-hint", "",
               "Text shown to the user when the --exec-command executable doesn't seem to be "
               "present");
  fl.StringVar(&opts.cluster_endpoint, "cluster-endpoint", "",
               "Cluster endpoint to use. Can be one of the following: 'kubeconfig', 'kube-public', "
               "or 'internal'.");
  fl.BoolVar(&opts.disable_compression, "disable-compression", false,
             "Bypasses automatic GZip compression requests to the server");
}

namespace {

// The inline data, else the named file's bytes.
std::string DataOrFile(const std::string& data, const std::string& file) {
  // Inline data wins even when a file is named too. With neither, the result is empty and nothing
  // is read, so a configuration without a client certificate is not an error.
  if (!data.empty() || file.empty()) return data;
  auto bytes = io::ReadFile(file);
  // CheckError comes back only on success, which is what makes the dereference below valid.
  cli::CheckError(bytes);
  return *bytes;
}

}  // namespace

v1alpha1::Cluster NewCluster(const std::string& name, const std::vector<std::string>& namespaces,
                             bool cluster_resources, const kube::RestConfig& config,
                             const std::string& bearer_token,
                             std::optional<v1alpha1::AWSAuthConfig> aws_auth_config,
                             std::optional<v1alpha1::ExecProviderConfig> exec_provider_config,
                             std::optional<std::map<std::string, std::string>> labels,
                             std::optional<std::map<std::string, std::string>> annotations) {
  v1alpha1::TLSClientConfig tls;
  tls.insecure = config.tls.insecure;
  tls.server_name = config.tls.server_name;
  // Each of the three items is resolved separately, so an inline certificate can go with a key
  // kept in a file. The record holds contents and no paths, so it stays usable where those files
  // do not exist.
  tls.ca_data = DataOrFile(config.tls.ca_data, config.tls.ca_file);
  tls.cert_data = DataOrFile(config.tls.cert_data, config.tls.cert_file);
  tls.key_data = DataOrFile(config.tls.key_data, config.tls.key_file);

  v1alpha1::Cluster cluster;
  cluster.server = config.host;
  cluster.name = name;
  cluster.namespaces = namespaces;
  cluster.cluster_resources = cluster_resources;
  // The settings are copied, not moved, because the token decision at the end reads tls again.
  // Moved-from strings could look empty there and cause the token to be stored beside a
  // certificate and key. With a certificate but no key, the token is stored.
  cluster.config.tls_client_config = tls;
  cluster.config.aws_auth_config = std::move(aws_auth_config);
  cluster.config.exec_provider_config = std::move(exec_provider_config);
  cluster.config.disable_compression = config.disable_compression;
  cluster.config.proxy_url = config.proxy_url;
  // Without a value the record keeps its default labels, and the same goes for the annotations.
  if (labels) cluster.labels = std::move(*labels);
  if (annotations) cluster.annotations = std::move(*annotations);
  // A client certificate with its key is the credential; a token beside it is not stored.
  if (tls.cert_data.empty() || tls.key_data.empty()) cluster.config.bearer_token = bearer_token;
  return cluster;
}

errors::Result<std::pair<std::string, std::string>> GetKubePublicEndpoint(
    const kube::DynamicClient& client) {
  auto cm = client.Resource(kube::kConfigMaps)
                .Namespace("kube-public")
                .Get(context::Background(), "cluster-info");
  if (!cm) return errors::Fail(cm.error());
  const nlohmann::json* kubeconfig = jsonread::Find(*cm, {"data", "kubeconfig"});
  // The type check has to come before get_ref, which throws if the value is not a string.
  if (kubeconfig == nullptr || !kubeconfig->is_string()) {
    return errors::Fail("cluster-info does not contain a public kubeconfig");
  }
  // This reference points into the config map held by cm, so cm must stay alive while text is
  // used.
  const std::string& text = kubeconfig->get_ref<const std::string&>();
  auto config = kube::ParseKubeConfig(text);
  if (!config) {
    return errors::Fail(
        errors::Error::Wrap("failed to parse cluster-info kubeconfig", config.error()));
  }
  // This check guards the begin() below, which must not be dereferenced on an empty map.
  if (config->clusters.empty()) {
    return errors::Fail("cluster-info kubeconfig does not have any clusters");
  }
  // The parsed kubeconfig keeps clusters by name; the document's own order decides which one is
  // first.
  std::string first = config->clusters.begin()->first;
  // The text is parsed a second time just to learn the order of the list. If it names zeta and
  // then alpha, zeta is chosen wherever the map puts it; if this parse fails or the list is empty,
  // the map's first key stays.
  if (auto doc = yaml::ParseYAML(text); doc && !jsonread::Array(*doc, "clusters").empty()) {
    std::string named = jsonread::String(jsonread::Array(*doc, "clusters")[0], "name");
    // An entry whose name is missing or unknown to the parsed configuration is ignored, so the
    // at() below always finds its key.
    if (config->clusters.contains(named)) first = named;
  }
  const auto& cluster = config->clusters.at(first);
  return std::pair{cluster.server, cluster.certificate_authority_data};
}

void PrintKubeContexts(const kube::LoadingRules& rules) {
  auto config = kube::ClientConfig(rules, {}).RawConfig();
  cli::CheckError(config);
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("CURRENT\tNAME\tCLUSTER\tSERVER\n");
  for (const auto& [name, context] : config->contexts) {  // a sorted map
    auto cluster = config->clusters.find(context.cluster);
    // Without this check a context naming an absent cluster would read the server through the end
    // iterator.
    if (cluster == config->clusters.end()) continue;
    // The marker is a plain character pointer, so the tab is wrapped in std::string to make the
    // additions join text. Rows other than the current one start with a space, which keeps their
    // first cell from being empty.
    w.Write((name == config->current_context ? "*" : " ") + std::string("\t") + name + "\t" +
            context.cluster + "\t" + cluster->second.server + "\n");
  }
  // Column widths depend on the longest cell of the whole table, so the output is complete only
  // after this call, once every row has been written.
  w.Flush();
}

}  // namespace vuvedu::cmd::util
