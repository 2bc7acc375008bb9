// The live state cache: one cluster cache (a list-and-watch mirror with its ownership tree) per
// destination cluster that this controller handles, each resource annotated with its
// `ResourceInfo` (application, health, manifest hash, tree facts).
//
//   auto live = cache::NewLiveStateCache(&db, app_informer, &settings_mgr, metrics_server.get(),
//                                        on_object_updated, &sharding,
//                                        vorn::NewResourceTracking());
//   if (auto st = live->Init(); !st) return st;              // loads the cache settings
//   auto objs = live->GetManagedLiveObjs(cluster, app, targets);  // creates and syncs lazily
//   std::jthread keep([&](std::stop_token) { live->Run(ctx); });  // optional: follow changes
//
// Cluster caches are made on the first request for their cluster, for clusters the sharding
// cache assigns to this shard only, and are configured from the environment tunables below and
// the service's settings. Their handlers attach `ResourceInfo` to every stored object, keep the
// full manifest only of tracked resources and custom resource definitions, tell
// `on_object_updated` which applications a change concerns, and count events in the metrics.
//
// `Run` follows the settings (any change of the cache-relevant settings invalidates every
// cluster cache) and the stored clusters (creating, reconfiguring and dropping cluster caches).
// Without it the cache keeps the settings `Init` loaded.
//
// Thread safety: every operation may be called from any thread. One readers-writer lock guards
// the cluster map and the settings snapshot; no cluster cache is contacted while it is held. The
// handlers run on the cluster caches' own threads and read the settings through one shared,
// immutable snapshot. `on_object_updated` must be safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "controller/cache/resource_info.h"
#include "controller/metrics/metrics.h"
#include "controller/sharding/sharding.h"
#include "engine/pkg/cache/cluster.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/vorn/tracking.h"

namespace vuvedu::kube {
class SharedIndexInformer;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::settings {
class SettingsManager;
}

namespace vuvedu::controller::cache {

// The environment tunables of the cluster caches (read once, at first use).
struct Tunables {
  std::chrono::nanoseconds resync_duration;        // VUVEDU_CLUSTER_CACHE_RESYNC_DURATION
  std::chrono::nanoseconds watch_resync_duration;  // VUVEDU_CLUSTER_CACHE_WATCH_RESYNC_DURATION
  std::chrono::nanoseconds sync_retry_timeout;     // VUVEDU_CLUSTER_SYNC_RETRY_TIMEOUT_DURATION
  int64_t list_page_size;                          // VUVEDU_CLUSTER_CACHE_LIST_PAGE_SIZE
  int32_t list_page_buffer_size;                   // VUVEDU_CLUSTER_CACHE_LIST_PAGE_BUFFER_SIZE
  int64_t list_semaphore;                          // VUVEDU_CLUSTER_CACHE_LIST_SEMAPHORE
  int32_t attempt_limit;                           // VUVEDU_CLUSTER_CACHE_ATTEMPT_LIMIT
  bool retry_use_backoff;                          // VUVEDU_CLUSTER_CACHE_RETRY_USE_BACKOFF
  bool batch_events_processing;                    // VUVEDU_CLUSTER_CACHE_BATCH_EVENTS_PROCESSING
  std::chrono::nanoseconds events_processing_interval;  // ..._EVENTS_PROCESSING_INTERVAL
};
// Reads the variables now; bad or out-of-range values are logged and give the defaults.
Tunables ReadTunables();
const Tunables& GetTunables();

// Told, for every resource change, the applications it concerns (instance name -> whether the
// resource is one of the application's own top-level resources) and the changed resource.
using ObjectUpdatedFunc = std::function<void(const std::map<std::string, bool>& managed_by_app,
                                             const engine::cache::ObjectRef& ref)>;

class LiveStateCache : public metrics::HasClustersInfo {
 public:
  ~LiveStateCache() override = default;

  // The synced cluster cache of `server`.
  virtual errors::Result<std::shared_ptr<engine::cache::ClusterCache>> GetClusterCache(
      const v1alpha1::Cluster& server) = 0;
  // The information records of the cluster caches made so far, each with the cluster's server
  // URL; creates and syncs nothing.
  std::vector<engine::cache::ClusterInfo> GetClustersInfo() override = 0;
  // The application's live top-level resources (and the live counterparts of `targets`).
  // Error: "failed to get cluster info for %q: ...".
  virtual errors::Result<std::map<engine::cache::ResourceKey, nlohmann::json>> GetManagedLiveObjs(
      const v1alpha1::Cluster& server, const v1alpha1::Application& app,
      const std::vector<nlohmann::json>& targets) = 0;
  // The namespace's resources without owners, as tree nodes.
  virtual errors::Result<std::map<engine::cache::ResourceKey, v1alpha1::ResourceNode>>
  GetNamespaceTopLevelResources(const v1alpha1::Cluster& server, const std::string& ns) = 0;
  // The server version and API resources. Error: "failed to get cluster info for %q: ...".
  virtual errors::Result<std::pair<std::string, std::vector<engine::kubectl::APIResourceInfo>>>
  GetVersionsInfo(const v1alpha1::Cluster& server) = 0;
  // Loads the cache settings. Error: "error loading cache settings: ...".
  virtual errors::Status Init() = 0;
  virtual errors::Result<bool> IsNamespaced(const v1alpha1::Cluster& server,
                                            const kube::GroupKind& gk) = 0;
  // Walks the resources below `keys`; `action` gets each as a tree node with its application
  // and answers whether to descend. It runs under the cluster cache's read lock: it must not
  // call back into the cache.
  virtual errors::Status IterateHierarchyV2(
      const v1alpha1::Cluster& server, const std::vector<engine::cache::ResourceKey>& keys,
      const std::function<bool(const v1alpha1::ResourceNode&, const std::string& app_name)>&
          action) = 0;
  // Calls `callback` for every cached resource that carries resource information.
  virtual errors::Status IterateResources(
      const v1alpha1::Cluster& server,
      const std::function<void(const engine::cache::Resource&, const ResourceInfo&)>& callback) = 0;
  // Follows settings and clusters until `ctx` ends, then invalidates every cluster cache.
  // Always returns no error.
  virtual errors::Status Run(const context::Context& ctx) = 0;
  // Passes the shard to the sharding cache; its answer.
  virtual bool UpdateShard(int shard) = 0;
};

// `db`, `settings_mgr`, `metrics_server` and `cluster_sharding` must outlive the cache;
// `app_informer`, `metrics_server` and `cluster_sharding` may be null (without a sharding cache
// every cluster request fails). Call Init before anything else.
std::unique_ptr<LiveStateCache> NewLiveStateCache(
    db::VornDB* db, std::shared_ptr<kube::SharedIndexInformer> app_informer,
    settings::SettingsManager* settings_mgr, metrics::MetricsServer* metrics_server,
    ObjectUpdatedFunc on_object_updated, sharding::ClusterShardingCache* cluster_sharding,
    std::shared_ptr<const vorn::ResourceTracking> resource_tracking);

// ---- Pieces shared with the tests and benchmarks ---------------------------------------------

// The application of a resource: its own, else (through its owners among `ns_resources`) its
// nearest owner's. Owner cycles are logged and give "".
std::string getApp(const engine::cache::Resource& resource,
                   const engine::cache::NamespaceResources& ns_resources);

// The resource as a tree node; owners are looked up in `ns_resources` for their namespace.
v1alpha1::ResourceNode asResourceNode(const engine::cache::Resource& resource,
                                      const engine::cache::NamespaceResources& ns_resources);

// Whether a failed list call is worth another attempt (transient API and network errors).
bool isRetryableError(const errors::Error& err);

// Whether a change of one resource may be ignored: both hashes made, equal, and the health code
// unchanged.
bool skipResourceUpdate(const ResourceInfo* old_info, const ResourceInfo* new_info);

}  // namespace vuvedu::controller::cache
