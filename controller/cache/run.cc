// Run: following the settings and the stored clusters.
#include <nlohmann/json.hpp>

#include "controller/cache/internal.h"
#include "engine/pkg/utils/kube/kube.h"
#include "pkg/codec/codec.h"
#include "platform/kube/informer.h"
#include "util/db/db.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"

namespace vuvedu::controller::cache {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the live state caches in step with two sources until the context ends: settings updates,
// followed on a separate thread, and cluster add, modify and delete events from the database. Both
// paths meet in the cluster map and the current settings, which lock_ guards, while calls into the
// cluster caches themselves are made after it is released. When the context ends, the settings
// thread is joined before the last invalidation, so no late settings update can overlap it.
errors::Status liveStateCache::Run(const context::Context& ctx) {
  std::jthread settings_watch([this, ctx] { watchSettings(ctx); });
  auto logger = log::NewWithCurrentConfig();
  engine::kube::RetryUntilSucceed(
      ctx, 10s, "watch clusters", log::NewServiceLoggerAdapter(*logger), [&]() -> errors::Status {
        return db_->WatchClusters(
            ctx, {.on_add = [this](const v1alpha1::Cluster& c) { handleAddEvent(c); },
                  .on_modify = [this](const v1alpha1::Cluster& o,
                                      const v1alpha1::Cluster& n) { handleModEvent(o, n); },
                  .on_delete = [this](const std::string& server) { handleDeleteEvent(server); }});
      });
  ctx.Wait();
  settings_watch.join();
  invalidate(Settings());
  return {};
}

void liveStateCache::watchSettings(const context::Context& ctx) {
  auto updates = std::make_shared<settings::SettingsChannel>(1);
  settingsMgr_->Subscribe(updates);
  for (;;) {
    auto got = updates->Recv(ctx);
    // A value received after cancellation is dropped, so shutdown doesn't start another reload.
    if (!got || ctx.Done()) break;
    auto loaded = loadCacheSettings();
    if (!loaded) {
      log::Warnf("Failed to read updated settings: %v", loaded.error().message());
      // Settings that fail to load leave the current ones in force, and the next update gets a new
      // try.
      continue;
    }
    bool changed = false;
    {
      // Comparing and replacing happen under one lock. The call to invalidate comes after this
      // block because that method takes lock_ itself.
      std::unique_lock g(lock_);
      if (!cacheSettings_->SameAs(**loaded)) {
        cacheSettings_ = *loaded;
        changed = true;
      }
    }
    if (changed) invalidate(*loaded);
  }
  log::Info("shutting down settings watch");
  settingsMgr_->Unsubscribe(updates);
  updates->Close();
}

void liveStateCache::invalidate(CacheSettingsPtr settings) {
  log::Info("invalidating live state cache");
  // Shared pointers are copied out under the lock so that the caches can be invalidated without
  // it; a cache erased from the map meanwhile stays alive until the loop is done.
  std::vector<std::shared_ptr<engine::cache::ClusterCache>> caches;
  {
    std::unique_lock g(lock_);
    cacheSettings_ = settings;
    caches.reserve(clusters_.size());
    for (const auto& [_, c] : clusters_) caches.push_back(c);
  }
  for (const auto& c : caches)
    c->Invalidate({engine::cache::SetSettings(settings->clusterSettings)});
  log::Info("live state cache invalidated");
}

void liveStateCache::handleAddEvent(const v1alpha1::Cluster& cluster) {
  if (clusterSharding_ == nullptr) return;
  // Sharding learns of the cluster even if this controller then ignores it.
  clusterSharding_->Add(cluster);
  if (!canHandleCluster(cluster)) {
    log::Infof("Ignoring cluster %s", cluster.server);
    return;
  }
  {
    std::unique_lock g(lock_);
    if (clusters_.contains(cluster.server)) return;
  }
  log::Debugf("Checking if cache %v / cluster %v has appInformer %v", "live state cache",
              cluster.server, appInformer_ != nullptr);
  if (appInformer_ == nullptr) {
    log::Warn("Cannot get a cluster appInformer. Cache may not be started this time");
    return;
  }
  // Only a cluster that some application targets is warmed up here, and the result of the sync is
  // discarded.
  if (isClusterHasApps(appInformer_->GetIndexer()->List(), cluster)) {
    Spawn([this, cluster] { (void)getSyncedCluster(cluster); });
  }
}

// Resolves each application's destination through the database and compares server addresses. Null
// entries, other kinds and applications that can't be decoded or resolved are skipped, so one bad
// entry doesn't hide a later match; an empty list gives false.
bool liveStateCache::isClusterHasApps(const std::vector<std::shared_ptr<const json>>& apps,
                                      const v1alpha1::Cluster& cluster) {
  context::Context ctx;
  for (const auto& object : apps) {
    if (object == nullptr || jsonread::StringView(*object, "kind") != "Application") continue;
    auto app = codec::FromJSONValue<v1alpha1::Application>(*object);
    if (!app) continue;
    auto dest = vorn::GetDestinationCluster(ctx, app->spec.destination, *db_);
    if (!dest) {
      log::Warnf("Failed to get destination cluster: %v", dest.error().message());
      continue;
    }
    if (dest->server == cluster.server) return true;
  }
  return false;
}

void liveStateCache::handleModEvent(const v1alpha1::Cluster& old_cluster,
                                    const v1alpha1::Cluster& new_cluster) {
  if (clusterSharding_ == nullptr) return;
  // This comes before the map lookup, so sharding follows the change even when the cluster has no
  // cache.
  clusterSharding_->Update(&old_cluster, new_cluster);
  std::shared_ptr<engine::cache::ClusterCache> cluster;
  {
    std::unique_lock g(lock_);
    auto it = clusters_.find(new_cluster.server);
    if (it == clusters_.end()) return;
    cluster = it->second;
  }
  // A cluster that has moved out of this controller's reach loses its cache, whatever else changed
  // in it.
  if (!canHandleCluster(new_cluster)) {
    cluster->Invalidate();
    std::unique_lock g(lock_);
    clusters_.erase(new_cluster.server);
    return;
  }
  std::vector<engine::cache::UpdateSettingsFunc> updates;
  if (!(old_cluster.config == new_cluster.config)) {
    auto raw = new_cluster.RESTConfig();
    auto config = raw ? v1alpha1::KubeRestConfig(*raw)
                      : errors::Result<kube::RestConfig>(std::unexpected(raw.error()));
    if (config) {
      updates.push_back(engine::cache::SetConfig(*config));
    } else {
      // A failed conversion leaves only the config out; namespace and resource changes below are
      // still collected.
      log::Errorf("error getting cluster REST config: %v", config.error().message());
    }
  }
  if (old_cluster.namespaces != new_cluster.namespaces) {
    updates.push_back(engine::cache::SetNamespaces(new_cluster.namespaces));
  }
  if (old_cluster.cluster_resources != new_cluster.cluster_resources) {
    updates.push_back(engine::cache::SetClusterResources(new_cluster.cluster_resources));
  }
  bool force_refresh = false;
  // A request counts only if it is later than the last sync. With a sync at 12:00, a request from
  // 11:00 is ignored and one from 12:01 forces a refresh; without a recorded sync nothing is
  // forced.
  if (new_cluster.refresh_requested_at) {
    auto last_sync = cluster->GetClusterInfo().last_cache_sync_time;
    force_refresh = last_sync && *last_sync < *new_cluster.refresh_requested_at;
  }
  // Changes the cache doesn't depend on, such as new labels, end here without a resync.
  if (updates.empty() && !force_refresh) return;
  cluster->Invalidate(updates);
  // The pointer is captured by value, so the cache outlives a delete event that arrives during the
  // sync.
  Spawn([cluster] { (void)cluster->EnsureSynced(); });
}

void liveStateCache::handleDeleteEvent(const std::string& server) {
  std::shared_ptr<engine::cache::ClusterCache> cluster;
  {
    std::shared_lock g(lock_);
    if (clusterSharding_ != nullptr) clusterSharding_->Delete(server);
    if (auto it = clusters_.find(server); it != clusters_.end()) cluster = it->second;
  }
  if (cluster == nullptr) return;
  // The cache is invalidated between the two locked sections, and its map entry is removed only
  // afterwards.
  cluster->Invalidate();
  std::unique_lock g(lock_);
  clusters_.erase(server);
}

}  // namespace vuvedu::controller::cache
