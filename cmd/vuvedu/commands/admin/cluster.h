// `admin cluster`: the administrator's views of the clusters the service manages, straight
// against the control-plane namespace with the kubectl connection flags.
//
//   vuvedu admin cluster stats --shard 1          # one line per cluster of shard 1
//   vuvedu admin cluster shards --replicas 3      # resources per controller shard
//   vuvedu admin cluster namespaces               # namespaces the applications use
//   vuvedu admin cluster namespaces enable-namespaced-mode 'https://*' --max-namespace-count 3
//   vuvedu admin cluster kubeconfig https://cluster.example.com /tmp/kubeconfig
//   vuvedu admin cluster generate-spec my-context -o yaml
//
// The reports read each cluster's cached info from the service's Redis through a port forward
// opened with the command's own connection (the cluster the flags name), or from the cache
// flags with `--port-forward-redis=false`. Clusters outside `--shard` are left out of both
// reports, and the shard summary prints one row per shard number met.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apiclient/client_options.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/cli/command.h"
#include "platform/kube/config.h"
#include "util/context/context.h"

namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::kube {
class DynamicClient;
}
namespace vuvedu::cache::appstate {
class Cache;
}

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// A stored cluster with the shard it is given and the destination namespaces of the
// applications on it.
struct ClusterWithInfo {
  application::v1alpha1::Cluster cluster;
  int shard = 0;
  std::vector<std::string> namespaces;
};

struct LoadClustersOptions {
  int replicas = 0;
  std::string sharding_method;
  int shard = -1;  // -1: every shard
  // Made after the clusters, applications and shards are known.
  std::function<errors::Result<std::shared_ptr<cache::appstate::Cache>>()> cache;
};

// The clusters of the `stats` and `shards` reports, in the storage's order, each with its shard
// (0 without replicas), the destination namespaces of the applications of `ns` on it and its
// info from the cache; clusters outside `shard` are left out. The clusters are read in batches
// of 10, those of a batch in parallel. Each application's destination is resolved once for all
// clusters; one that cannot be resolved fails the first cluster read ("error validating
// application destination: %w").
errors::Result<std::vector<ClusterWithInfo>> loadClusters(const context::Context& ctx,
                                                          db::VornDB& db,
                                                          kube::DynamicClient& client,
                                                          const std::string& ns,
                                                          const LoadClustersOptions& o);

// `cluster` with kubeconfig, generate-spec, stats, shards and namespaces (in that order);
// alone it prints its help (status 0). `rules` are the kubeconfig files `generate-spec` reads.
std::unique_ptr<pcli::Command> NewClusterCommand(std::shared_ptr<apiclient::ClientOptions> opts,
                                                 std::shared_ptr<kube::LoadingRules> rules);

std::unique_ptr<pcli::Command> NewClusterShardsCommand(
    std::shared_ptr<apiclient::ClientOptions> opts);
std::unique_ptr<pcli::Command> NewClusterStatsCommand(
    std::shared_ptr<apiclient::ClientOptions> opts);
std::unique_ptr<pcli::Command> NewClusterNamespacesCommand();
std::unique_ptr<pcli::Command> NewClusterEnableNamespacedMode();
std::unique_ptr<pcli::Command> NewClusterDisableNamespacedMode();
// `kubeconfig CLUSTER_URL OUTPUT_PATH`.
std::unique_ptr<pcli::Command> NewClusterConfig();
// `generate-spec CONTEXT`.
std::unique_ptr<pcli::Command> NewGenClusterConfigCommand(
    std::shared_ptr<kube::LoadingRules> rules);

// The shard summary of `shards`: "SHARD  RESOURCES COUNT" and one row per shard number met, in
// ascending order, each "<count> (<percent of the average>%)": of the whole-number average, or
// of the exact one when that is 0; with no resources counted every shard holds 0%.
void printStatsSummary(const std::vector<ClusterWithInfo>& clusters, std::ostream& out);

// The namespaces cell of `namespaces`: shortest names first, at most four joined with ",",
// more as "<four> (total N)".
std::string FormatClusterNamespaces(std::vector<std::string> namespaces);

}  // namespace vuvedu::commands::admin
