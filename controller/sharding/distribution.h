// Distribution functions: which controller shard handles a cluster.
//
//   auto fn = sharding::GetDistributionFunction(clusters, apps, "round-robin", 3);
//   int shard = fn(&cluster);        // 0..2, or -1 when the cluster cannot be assigned
//
// Three methods: "legacy" (FNV-1a of the cluster's ID modulo the replica count),
// "round-robin" (the cluster's position among all clusters sorted by ID, modulo the replica
// count) and "consistent-hashing" (a bounded-load hash ring whose loads count applications).
// An explicit shard on a cluster below the replica count wins over every method.
//
// Round-robin and consistent hashing look at every cluster to place one. Given an inputs
// version (a number that changes whenever the clusters or applications the accessors return
// change), they do that work once per version and answer every cluster from it; without one
// they redo it for every cluster.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::controller::sharding {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

inline constexpr std::string_view kLegacyShardingAlgorithm = "legacy";
inline constexpr std::string_view kRoundRobinShardingAlgorithm = "round-robin";
inline constexpr std::string_view kConsistentHashingWithBoundedLoadsAlgorithm =
    "consistent-hashing";
inline constexpr std::string_view kDefaultShardingAlgorithm = kLegacyShardingAlgorithm;

// What the distributions look at of an application: its identity and destination server.
struct ShardingApp {
  std::string namespace_;
  std::string name;
  std::string server;
  static ShardingApp Of(const v1alpha1::Application& app) {
    return {app.metadata.namespace_, app.metadata.name, app.spec.destination.server};
  }
};

// The shard of a cluster (none: the in-cluster default); -1 when it cannot be assigned.
using DistributionFunction = std::function<int(const v1alpha1::Cluster*)>;
// The clusters and the applications a distribution looks at. The records stay valid while the
// caller's recomputation runs.
using ClusterAccessor = std::function<std::vector<const v1alpha1::Cluster*>()>;
using AppAccessor = std::function<std::vector<const ShardingApp*>()>;
using InputsVersion = std::function<uint64_t()>;

// Every cluster on shard 0.
DistributionFunction NoShardingDistributionFunction();
DistributionFunction LegacyDistributionFunction(int replicas);
DistributionFunction RoundRobinDistributionFunction(ClusterAccessor clusters, int replicas,
                                                    InputsVersion version = {});
DistributionFunction ConsistentHashingWithBoundedLoadsDistributionFunction(
    ClusterAccessor clusters, AppAccessor apps, int replicas, InputsVersion version = {});
// The function of a method name; an unknown name logs a warning and gives "legacy".
DistributionFunction GetDistributionFunction(ClusterAccessor clusters, AppAccessor apps,
                                             std::string_view name, int replicas,
                                             InputsVersion version = {});

// The bounded-load assignment of every cluster's ID to a shard.
std::map<std::string, int> CreateConsistentHashingWithBoundLoads(
    int replicas, const std::vector<const v1alpha1::Cluster*>& clusters,
    const std::vector<const ShardingApp*>& apps);

// The number of applications per destination server URL.
std::map<std::string, int> GetAppDistribution(const std::vector<const ShardingApp*>& apps);

}  // namespace vuvedu::controller::sharding
