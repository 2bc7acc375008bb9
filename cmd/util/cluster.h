// The cluster flags shared by `cluster add` and the administration command that generates a
// cluster secret, and the building of a cluster record from a Kubernetes client configuration.
//
//   ClusterOptions opts;
//   AddClusterFlags(*cmd, opts);
//   ...
//   auto cluster = NewCluster(name, opts.namespaces, opts.cluster_resources, rest_config, token,
//                             std::nullopt, std::nullopt, labels, annotations);
//   if (opts.InClusterEndpoint()) cluster.server = v1alpha1::kKubernetesInternalAPIServerAddr;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/cli/command.h"
#include "platform/kube/config.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::cmd::util {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace pcli = ::vuvedu::platform::cli;

// The values of the cluster flags. `upsert`, `service_account`, `system_namespace` and
// `proxy_url` are registered by `cluster add` itself; AddClusterFlags registers the others.
struct ClusterOptions {
  bool in_cluster = false;
  bool upsert = false;
  std::string service_account;
  std::string aws_role_arn;
  std::string aws_profile;
  std::string aws_cluster_name;
  std::string system_namespace;
  std::vector<std::string> namespaces;
  bool cluster_resources = false;
  std::string name;
  std::string project;
  int64_t shard = -1;
  std::string exec_provider_command;
  std::vector<std::string> exec_provider_args;
  std::map<std::string, std::string> exec_provider_env;
  std::string exec_provider_api_version;
  std::string exec_provider_install_hint;
  std::string cluster_endpoint;
  bool disable_compression = false;
  std::string proxy_url;

  // Whether the service reaches the cluster through its in-cluster address: `in-cluster`, or
  // `cluster-endpoint` exactly "internal".
  bool InClusterEndpoint() const { return in_cluster || cluster_endpoint == "internal"; }
};

// Registers in-cluster, aws-cluster-name, aws-role-arn, aws-profile, namespace,
// cluster-resources, name, project, shard, exec-command, exec-command-args, exec-command-env,
// exec-command-api-version, exec-command-install-hint, cluster-endpoint and
// disable-compression on the command's local flags.
void AddClusterFlags(pcli::Command& cmd, ClusterOptions& opts);

// A cluster record for the API server described by `config`: its URL, its TLS settings (CA,
// client certificate and key read from their files when not given inline; an unreadable file
// ends the program with status 20), its fixed proxy and its disable-compression setting. The
// kubeconfig's own credentials are not carried over; `bearer_token` is stored unless the
// configuration has both a client certificate and a key.
v1alpha1::Cluster NewCluster(const std::string& name, const std::vector<std::string>& namespaces,
                             bool cluster_resources, const kube::RestConfig& config,
                             const std::string& bearer_token,
                             std::optional<v1alpha1::AWSAuthConfig> aws_auth_config,
                             std::optional<v1alpha1::ExecProviderConfig> exec_provider_config,
                             std::optional<std::map<std::string, std::string>> labels,
                             std::optional<std::map<std::string, std::string>> annotations);

// The cluster's public endpoint: the server URL and CA data of the first cluster of the
// kubeconfig kept in the config map kube-public/cluster-info. Errors: the client's, "cluster-info
// does not contain a public kubeconfig", "failed to parse cluster-info kubeconfig: %w",
// "cluster-info kubeconfig does not have any clusters".
errors::Result<std::pair<std::string, std::string>> GetKubePublicEndpoint(
    const kube::DynamicClient& client);

// Prints the table CURRENT NAME CLUSTER SERVER of the contexts of the kubeconfig that `rules`
// reach, sorted by name; contexts whose cluster is missing are left out. A kubeconfig that cannot
// be loaded ends the program with status 20.
void PrintKubeContexts(const kube::LoadingRules& rules);

}  // namespace vuvedu::cmd::util
