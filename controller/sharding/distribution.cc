/*
 * Builds closures that turn a cluster pointer into a shard number, with GetDistributionFunction
 * picking the method by name. Apart from the no-sharding one, they settle bad replica counts, a
 * null cluster and an explicit shard before computing anything. Round-robin and consistent hashing
 * then look the cluster up in a table covering all clusters, obtained through PerVersion. The
 * accessors run only while such a table is being built, so a caller that supplies a version must
 * change it along with the data.
 */
#include "controller/sharding/distribution.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "controller/sharding/consistent.h"
#include "util/hash/hash.h"
#include "util/log/log.h"

namespace vuvedu::controller::sharding {

namespace {

// Work shared by every cluster of one version of the inputs, computed on first use.
template <typename T>
class PerVersion {
 public:
  explicit PerVersion(InputsVersion version) : version_(std::move(version)) {}

  // The value for the current inputs: computed now without a version, else once per version.
  template <typename Compute>
  std::shared_ptr<const T> Get(Compute&& compute) {
    if (!version_) return std::make_shared<const T>(compute());
    // The version is read before computing: if the inputs change meanwhile, at_ keeps the older
    // number and the next call computes again. Reading it afterwards could label an old value as
    // current.
    uint64_t now = version_();
    // The lock is held during compute, so concurrent callers wait for one result instead of each
    // building their own. For the same reason compute must not call Get on this object.
    std::lock_guard lock(mu_);
    // The null test is needed because at_ starts at 0, which may also be the first real version.
    if (!value_ || now != at_) {
      value_ = std::make_shared<const T>(compute());
      at_ = now;
    }
    // The caller shares ownership, so its table stays alive even if another call replaces value_.
    return value_;
  }

 private:
  InputsVersion version_;
  std::mutex mu_;
  uint64_t at_ = 0;
  std::shared_ptr<const T> value_;
};

std::vector<const v1alpha1::Cluster*> SortedByID(std::vector<const v1alpha1::Cluster*> clusters) {
  // Clusters with equal IDs keep the accessor's order. The vector is a by-value copy, so the
  // caller's order is untouched.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  return clusters;
}

// An explicit shard below the replica count decides alone.
std::optional<int> ExplicitShard(const v1alpha1::Cluster& cluster, int replicas) {
  if (cluster.shard && *cluster.shard < replicas) return static_cast<int>(*cluster.shard);
  return std::nullopt;
}

}  // namespace

DistributionFunction NoShardingDistributionFunction() {
  return [](const v1alpha1::Cluster*) { return 0; };
}

DistributionFunction LegacyDistributionFunction(int replicas) {
  return [replicas](const v1alpha1::Cluster* cluster) {
    if (replicas <= 0) {
      log::Debugf("Replicas count is : %d, returning -1", replicas);
      return -1;
    }
    if (!cluster) {
      log::Debugf("In-cluster: returning 0");
      return 0;
    }
    if (auto shard = ExplicitShard(*cluster, replicas)) return *shard;
    log::Debugf("Calculating cluster shard for cluster id: %s", cluster->id);
    if (cluster->id.empty()) return 0;
    uint32_t sum = hash::FNVa(cluster->id);
    // The remainder is taken unsigned so that it stays within 0 to replicas - 1. A sum of
    // 4294967294 with 3 replicas gives 2; as a signed 32-bit value it would be -2 and give a
    // negative shard.
    int shard = static_cast<int32_t>(sum % static_cast<uint32_t>(replicas));
    log::Debugf("Cluster with id=%s will be processed by shard %d", cluster->id, shard);
    return shard;
  };
}

DistributionFunction RoundRobinDistributionFunction(ClusterAccessor clusters, int replicas,
                                                    InputsVersion version) {
  using Index = std::map<std::string, int>;
  // std::function needs a copyable callable and PerVersion holds a mutex, so it sits behind a
  // shared_ptr. Copies of the returned function therefore share one cached table.
  auto index = std::make_shared<PerVersion<Index>>(std::move(version));
  return [clusters = std::move(clusters), replicas, index](const v1alpha1::Cluster* cluster) {
    if (replicas < 1) {
      log::Warnf("The number of replicas (%d) is lower than 1", replicas);
      return -1;
    }
    if (!cluster) return 0;
    if (auto shard = ExplicitShard(*cluster, replicas)) return *shard;
    auto positions = index->Get([&] {
      auto sorted = SortedByID(clusters());
      log::Debugf("ClustersList has %d items", sorted.size());
      Index by_id;
      for (size_t i = 0; i < sorted.size(); ++i) {
        log::Debugf("Adding cluster with id=%s and name=%s to cluster's map", sorted[i]->id,
                    sorted[i]->name);
        // With a repeated ID the last position wins, and the earlier ones stay used up: sorted IDs
        // a, b, b, c get positions 0, 2 and 3.
        by_id[sorted[i]->id] = static_cast<int>(i);
      }
      return by_id;
    });
    auto it = positions->find(cluster->id);
    if (it == positions->end()) {
      log::Warnf("Cluster with id=%s not found in cluster map.", cluster->id);
      return -1;
    }
    // Five sorted clusters on 3 replicas go to shards 0, 1, 2, 0, 1. Adding or removing one shifts
    // the position of each cluster sorted after it.
    int shard = it->second % replicas;
    log::Debugf("Cluster with id=%s will be processed by shard %d", cluster->id, shard);
    return shard;
  };
}

std::map<std::string, int> GetAppDistribution(const std::vector<const ShardingApp*>& apps) {
  std::map<std::string, int> counts;
  for (const auto* app : apps) ++counts[app->server];
  return counts;
}

std::map<std::string, int> CreateConsistentHashingWithBoundLoads(
    int replicas, const std::vector<const v1alpha1::Cluster*>& clusters,
    const std::vector<const ShardingApp*>& apps) {
  std::map<std::string, int> assignment;
  auto sorted = SortedByID(clusters);
  auto app_counts = GetAppDistribution(apps);
  Consistent ring;
  std::map<std::string, int64_t> loads;
  for (int shard = 0; shard < replicas; ++shard) {
    ring.Add(std::to_string(shard));
    loads[std::to_string(shard)] = 0;
  }
  // Clusters are placed one at a time in ID order, because each placement changes the bound for
  // the next. With 2 shards, if the first cluster brings 4 applications, the average becomes 5 / 2
  // = 2 and the bound 3, so the next cluster goes to the other shard.
  for (const auto* cluster : sorted) {
    auto host = ring.GetLeast(cluster->id);
    // With no replicas the ring is empty, each lookup fails here and the returned map stays empty.
    if (!host) {
      log::Warnf("Unable to place cluster with id=%s: %v", cluster->id, host.error().message());
      continue;
    }
    assignment[cluster->id] = std::stoi(*host);
    auto count = app_counts.find(cluster->server);
    // Applications are matched by the cluster's server, not its ID. A cluster without applications
    // adds nothing, so it does not push its shard towards the bound.
    loads[*host] += count == app_counts.end() ? 0 : count->second;
    ring.UpdateLoad(*host, loads[*host]);
  }
  return assignment;
}

DistributionFunction ConsistentHashingWithBoundedLoadsDistributionFunction(ClusterAccessor clusters,
                                                                           AppAccessor apps,
                                                                           int replicas,
                                                                           InputsVersion version) {
  struct Assignment {
    // Holds the addresses the accessor returned, used only for comparison once the table is built.
    std::unordered_set<const v1alpha1::Cluster*> members;
    std::map<std::string, int> shards;
  };
  auto cached = std::make_shared<PerVersion<Assignment>>(std::move(version));
  return [clusters = std::move(clusters), apps = std::move(apps), replicas,
          cached](const v1alpha1::Cluster* cluster) {
    if (replicas < 1) {
      log::Warnf("The number of replicas (%d) is lower than 1", replicas);
      return -1;
    }
    if (!cluster) return 0;
    if (auto shard = ExplicitShard(*cluster, replicas)) return *shard;
    auto assignment = cached->Get([&] {
      auto all = clusters();
      Assignment a;
      a.members.insert(all.begin(), all.end());
      a.shards = CreateConsistentHashingWithBoundLoads(replicas, all, apps());
      return a;
    });
    // Membership goes by address: a copy of a known cluster, even with the same ID, gets -1.
    // Callers must pass the very records their accessor hands out.
    if (assignment->members.contains(cluster)) {
      auto it = assignment->shards.find(cluster->id);
      if (it != assignment->shards.end()) {
        log::Debugf("Cluster with id=%s will be processed by shard %d", cluster->id, it->second);
        return it->second;
      }
    }
    log::Warnf("Cluster with id=%s not found in cluster map.", cluster->id);
    return -1;
  };
}

DistributionFunction GetDistributionFunction(ClusterAccessor clusters, AppAccessor apps,
                                             std::string_view name, int replicas,
                                             InputsVersion version) {
  log::Debugf("Using filter function:  %s", name);
  if (name == kLegacyShardingAlgorithm) return LegacyDistributionFunction(replicas);
  if (name == kRoundRobinShardingAlgorithm) {
    return RoundRobinDistributionFunction(std::move(clusters), replicas, std::move(version));
  }
  if (name == kConsistentHashingWithBoundedLoadsAlgorithm) {
    return ConsistentHashingWithBoundedLoadsDistributionFunction(
        std::move(clusters), std::move(apps), replicas, std::move(version));
  }
  log::Warnf("distribution type %s is not supported, defaulting to %s", name,
             kDefaultShardingAlgorithm);
  return LegacyDistributionFunction(replicas);
}

}  // namespace vuvedu::controller::sharding
