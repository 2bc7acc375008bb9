// Cluster sharding: the clusters and applications a controller process knows of, the shard
// assigned to every cluster, and whether a cluster belongs to this process's shard.
//
//   auto cache = sharding::NewClusterSharding(&db, /*shard=*/1, /*replicas=*/3, "round-robin");
//   cache->Init(clusters, apps);
//   if (cache->IsManagedCluster(&cluster)) ...   // this process handles it
//   cache->Add(cluster);                           // recomputes when it can move a cluster
//   auto shards = cache->GetDistribution();        // server URL -> shard
//
// An explicit shard on a cluster record wins when it is below the replica count (a larger one
// is logged and becomes 0; a negative one is kept, and then no shard handles the cluster). A
// cluster annotated "zuzure.redodire.re/skip-reconcile" with a true value ("1", "t", "T",
// "true", "TRUE", "True") is handled by no shard.
//
// Applications count by namespace and name: two applications of the same name in different
// namespaces are two applications. Of each application only its name, namespace and
// destination server are kept.
//
// One reader/writer lock guards the whole cache: changes and recomputations hold it for
// writing, questions for reading. The distribution function runs under the write lock and must
// not call back into the cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/sharding/distribution.h"

namespace vuvedu::db {
class VornDB;
}

namespace vuvedu::controller::sharding {

class ClusterShardingCache {
 public:
  virtual ~ClusterShardingCache() = default;
  // Replaces every cluster (by server URL) and application, then recomputes.
  virtual void Init(const std::vector<v1alpha1::Cluster>& clusters,
                    const std::vector<v1alpha1::Application>& apps) = 0;
  // Stores a cluster; recomputes when its server URL is new or the change can move it.
  virtual void Add(const v1alpha1::Cluster& cluster) = 0;
  // Forgets a cluster and its shard, then recomputes; unknown servers change nothing.
  virtual void Delete(const std::string& server) = 0;
  // Replaces `old_cluster` (may be absent) by `new_cluster`; a changed server URL forgets the
  // old one. Recomputes when the change can move a cluster.
  virtual void Update(const v1alpha1::Cluster* old_cluster,
                      const v1alpha1::Cluster& new_cluster) = 0;
  // Stores an application; recomputes when it is new.
  virtual void AddApp(const v1alpha1::Application& app) = 0;
  // Forgets an application and recomputes; unknown applications change nothing.
  virtual void DeleteApp(const v1alpha1::Application& app) = 0;
  // Stores an application; recomputes when it is new.
  virtual void UpdateApp(const v1alpha1::Application& app) = 0;
  // Whether this process's shard handles the cluster (true for none: the in-cluster default).
  virtual bool IsManagedCluster(const v1alpha1::Cluster* cluster) const = 0;
  // Server URL -> shard.
  virtual std::map<std::string, int> GetDistribution() const = 0;
  // Destination server URL -> number of applications.
  virtual std::map<std::string, int> GetAppDistribution() const = 0;
  // Sets this process's shard; false when it already was that shard.
  virtual bool UpdateShard(int shard) = 0;
};

class ClusterSharding : public ClusterShardingCache {
 public:
  // Shard 0 of no replicas: every cluster without the skip annotation is managed (on shard 0).
  ClusterSharding();
  ClusterSharding(int shard, int replicas, std::string_view distribution);
  ClusterSharding(const ClusterSharding&) = delete;
  ClusterSharding& operator=(const ClusterSharding&) = delete;

  void Init(const std::vector<v1alpha1::Cluster>& clusters,
            const std::vector<v1alpha1::Application>& apps) override;
  void Add(const v1alpha1::Cluster& cluster) override;
  void Delete(const std::string& server) override;
  void Update(const v1alpha1::Cluster* old_cluster, const v1alpha1::Cluster& new_cluster) override;
  void AddApp(const v1alpha1::Application& app) override;
  void DeleteApp(const v1alpha1::Application& app) override;
  void UpdateApp(const v1alpha1::Application& app) override;
  bool IsManagedCluster(const v1alpha1::Cluster* cluster) const override;
  std::map<std::string, int> GetDistribution() const override;
  std::map<std::string, int> GetAppDistribution() const override;
  bool UpdateShard(int shard) override;

 private:
  using AppKey = std::pair<std::string, std::string>;  // namespace, name

  static AppKey KeyOf(const v1alpha1::Application& app);
  // Whether a change of record can move a cluster to another shard.
  static bool HasShardingUpdates(const v1alpha1::Cluster* old_cluster,
                                 const v1alpha1::Cluster* new_cluster);
  void UpdateDistribution();  // under the write lock
  // Stores an application and recomputes when it is new; logs `unchanged` at debug level when
  // it was known.
  void StoreApp(const v1alpha1::Application& app, std::string_view unchanged);
  std::vector<const v1alpha1::Cluster*> ClusterList() const;
  std::vector<const ShardingApp*> AppList() const;

  mutable std::shared_mutex lock_;
  int shard_ = 0;
  int replicas_ = 0;
  std::map<std::string, int> shards_;
  std::map<std::string, v1alpha1::Cluster> clusters_;
  std::map<AppKey, ShardingApp> apps_;
  // Changes with every change of clusters_ or apps_, so that a distribution does its shared
  // work once per recomputation.
  uint64_t version_ = 0;
  DistributionFunction get_cluster_shard_;
};

// A sharding cache for `shard` of `replicas`, with the named distribution (below two replicas
// every cluster is on shard 0). The storage is accepted for the callers' convenience and not
// used.
std::unique_ptr<ClusterShardingCache> NewClusterSharding(db::VornDB* db, int shard, int replicas,
                                                         std::string_view distribution);

}  // namespace vuvedu::controller::sharding
