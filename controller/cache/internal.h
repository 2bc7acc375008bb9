// The live state cache's record, shared by its files (not part of the interface).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "controller/cache/cache.h"
#include "engine/pkg/diff/options.h"
#include "engine/pkg/health/health.h"
#include "util/settings/resources.h"

namespace vuvedu::controller::cache {

// The part of the settings the cluster caches depend on. A snapshot is never changed once made:
// handlers share it through a pointer copied under the lock, so no event copies settings.
struct cacheSettings {
  engine::cache::Settings clusterSettings;
  // What clusterSettings was built from, compared to decide on invalidation.
  settings::ResourceOverrides healthOverrides;
  settings::ResourcesFilter resourcesFilter;
  std::shared_ptr<const engine::health::HealthOverride> healthOverride;
  std::string appInstanceLabelKey;
  std::string trackingMethod;
  std::string installationID;
  settings::ResourceOverrides resourceOverrides;  // ignore rules of resource updates
  bool ignoreResourceUpdatesEnabled = false;

  // Field by field, maps and lists by content.
  bool SameAs(const cacheSettings& other) const;
  // The normaliser of manifest hashes, made on first use and shared by every hash of this
  // snapshot.
  errors::Result<std::shared_ptr<const engine::diff::Normalizer>> HashNormalizer() const;

 private:
  mutable std::once_flag normalizer_once_;
  mutable errors::Result<std::shared_ptr<const engine::diff::Normalizer>> normalizer_;
};
using CacheSettingsPtr = std::shared_ptr<const cacheSettings>;

class liveStateCache : public LiveStateCache {
 public:
  liveStateCache(db::VornDB* db, std::shared_ptr<kube::SharedIndexInformer> app_informer,
                 settings::SettingsManager* settings_mgr, metrics::MetricsServer* metrics_server,
                 ObjectUpdatedFunc on_object_updated,
                 sharding::ClusterShardingCache* cluster_sharding,
                 std::shared_ptr<const vorn::ResourceTracking> resource_tracking);
  ~liveStateCache() override;

  errors::Result<std::shared_ptr<engine::cache::ClusterCache>> GetClusterCache(
      const v1alpha1::Cluster& server) override;
  std::vector<engine::cache::ClusterInfo> GetClustersInfo() override;
  errors::Result<std::map<engine::cache::ResourceKey, nlohmann::json>> GetManagedLiveObjs(
      const v1alpha1::Cluster& server, const v1alpha1::Application& app,
      const std::vector<nlohmann::json>& targets) override;
  errors::Result<std::map<engine::cache::ResourceKey, v1alpha1::ResourceNode>>
  GetNamespaceTopLevelResources(const v1alpha1::Cluster& server, const std::string& ns) override;
  errors::Result<std::pair<std::string, std::vector<engine::kubectl::APIResourceInfo>>>
  GetVersionsInfo(const v1alpha1::Cluster& server) override;
  errors::Status Init() override;
  errors::Result<bool> IsNamespaced(const v1alpha1::Cluster& server,
                                    const kube::GroupKind& gk) override;
  errors::Status IterateHierarchyV2(
      const v1alpha1::Cluster& server, const std::vector<engine::cache::ResourceKey>& keys,
      const std::function<bool(const v1alpha1::ResourceNode&, const std::string&)>& action)
      override;
  errors::Status IterateResources(
      const v1alpha1::Cluster& server,
      const std::function<void(const engine::cache::Resource&, const ResourceInfo&)>& callback)
      override;
  errors::Status Run(const context::Context& ctx) override;
  bool UpdateShard(int shard) override;

  // The handlers every cluster cache calls (public for the benchmarks).
  engine::cache::PopulatedInfo populateResourceInfo(const nlohmann::json& object, bool is_root,
                                                    const std::vector<std::string>& labels);
  void onResourceUpdated(const std::string& server, const engine::cache::Resource* new_res,
                         const engine::cache::Resource* old_res,
                         const engine::cache::NamespaceResources* ns_resources);

 private:
  errors::Result<CacheSettingsPtr> loadCacheSettings();
  CacheSettingsPtr Settings() const;
  bool canHandleCluster(const v1alpha1::Cluster& cluster) const;
  errors::Result<std::shared_ptr<engine::cache::ClusterCache>> getCluster(
      const v1alpha1::Cluster& cluster);
  errors::Result<std::shared_ptr<engine::cache::ClusterCache>> getSyncedCluster(
      const v1alpha1::Cluster& cluster);
  // Run's parts.
  void watchSettings(const context::Context& ctx);
  void invalidate(CacheSettingsPtr settings);
  void handleAddEvent(const v1alpha1::Cluster& cluster);
  void handleModEvent(const v1alpha1::Cluster& old_cluster, const v1alpha1::Cluster& new_cluster);
  void handleDeleteEvent(const std::string& server);
  bool isClusterHasApps(const std::vector<std::shared_ptr<const nlohmann::json>>& apps,
                        const v1alpha1::Cluster& cluster);
  // Starts background work (warm-ups, resyncs) that the destructor waits for.
  void Spawn(std::function<void()> work);

  db::VornDB* db_;
  std::shared_ptr<kube::SharedIndexInformer> appInformer_;
  settings::SettingsManager* settingsMgr_;
  metrics::MetricsServer* metricsServer_;
  ObjectUpdatedFunc onObjectUpdated_;
  sharding::ClusterShardingCache* clusterSharding_;
  std::shared_ptr<const vorn::ResourceTracking> resourceTracking_;

  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<engine::cache::ClusterCache>> clusters_;
  CacheSettingsPtr cacheSettings_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace vuvedu::controller::cache
