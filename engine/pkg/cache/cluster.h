// The cluster cache: an in-memory mirror of one cluster's live resources with their ownership
// tree, filled by one paged list per kind and kept current by one watch per kind and namespace.
//
//   auto cache = cache::NewClusterCache(config, {cache::SetNamespaces({"prod"}),
//                                                cache::SetPopulateResourceInfoHandler(fn)});
//   if (auto st = cache->EnsureSynced(); !st) return st.error();
//   cache->IterateHierarchyV2(keys, [&](cache::Resource& r, const cache::NamespaceResources&) {
//     ...; return true;
//   });
//
// Locking: one read/write lock guards the resource tables; handlers of resource updates run
// under it for writing and the predicates and actions of the read operations under it for
// reading, so neither may call back into the cache (a waiting writer holds up new readers, so
// even a nested read can wait for ever). The records handed out are never changed afterwards.
//
// This header stays light: the cluster-access types it names are declared only. A caller that
// reads API resources or cluster info includes "engine/pkg/utils/kube/kubectl/kubectl.h".
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::context {
class Context;
}
namespace vuvedu::smd::openapi {
class GvkParser;
}
namespace vuvedu::engine::kube {
using GVKParser = smd::openapi::GvkParser;
}
namespace vuvedu::engine::kubectl {
struct APIResourceInfo;
class ResourceFilter;
class Kubectl;
}  // namespace vuvedu::engine::kubectl

namespace vuvedu::engine::cache {

using ResourceKey = kube::ResourceKey;

using ResourceKeyHash = kube::ResourceKeyHash;

struct OwnerRef {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;
};

struct ObjectRef {
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
};

struct Resource {
  std::string resource_version;
  ObjectRef ref;
  std::vector<OwnerRef> owner_refs;
  std::optional<std::chrono::system_clock::time_point> creation_timestamp;
  std::any info;
  // The whole object, kept only when the populate handler asked for it.
  std::shared_ptr<const nlohmann::json> resource;
  // Set on StatefulSets only: whether a key names one of its claims.
  std::function<bool(const ResourceKey&)> is_inferred_parent_of;

  ResourceKey GetResourceKey() const;
  OwnerRef ToOwnerRef() const;
  // Adds (or removes) `ref`, compared by UID alone.
  void SetOwnerRef(const OwnerRef& ref, bool add);
};

// Records are never changed once stored: a change replaces the record whole, so a record handed
// out (by FindResources, say) may be read without the cache's lock for as long as it is held.
using ResourcePtr = std::shared_ptr<const Resource>;
using NamespaceResources = std::unordered_map<ResourceKey, ResourcePtr, ResourceKeyHash>;

struct ClusterInfo {
  std::string server;
  std::string k8s_version;
  int resources_count = 0;
  int apis_count = 0;
  std::optional<std::chrono::system_clock::time_point> last_cache_sync_time;
  std::optional<errors::Error> sync_error;
  std::vector<kubectl::APIResourceInfo> api_resources;
};

// Health override and resource filter of the cache.
struct Settings {
  std::shared_ptr<const void> resource_health_override;  // stored, not read by the cache
  std::shared_ptr<const kubectl::ResourceFilter> resources_filter;
};
// A filter that excludes nothing (also the default settings).
Settings NewNoopSettings();

using OnResourceUpdatedHandler = std::function<void(
    const Resource* new_res, const Resource* old_res, const NamespaceResources* ns_resources)>;
using OnEventHandler = std::function<void(const std::string& event_type, const nlohmann::json&)>;
using OnProcessEventsHandler = std::function<void(std::chrono::nanoseconds, int count)>;
struct PopulatedInfo {
  std::any info;
  bool keep_manifest = false;
};
using OnPopulateResourceInfoHandler =
    std::function<PopulatedInfo(const nlohmann::json& object, bool is_root)>;
using Unsubscribe = std::function<void()>;
using ListRetryFunc = std::function<bool(const errors::Error&)>;
bool ListRetryFuncNever(const errors::Error&);

class WeightedSemaphore {
 public:
  virtual ~WeightedSemaphore() = default;
  virtual errors::Status Acquire(const context::Context& ctx, int64_t n) = 0;
  virtual void Release(int64_t n) = 0;
  virtual bool TryAcquire(int64_t n) = 0;
};
std::shared_ptr<WeightedSemaphore> NewWeightedSemaphore(int64_t size);

class clusterCache;
using UpdateSettingsFunc = std::function<void(clusterCache&)>;

using Predicate = std::function<bool(const Resource&)>;
bool TopLevelResource(const Resource& r);

class ClusterCache {
 public:
  virtual ~ClusterCache() = default;
  virtual errors::Status EnsureSynced() = 0;
  virtual std::map<ResourceKey, ResourcePtr> FindResources(
      const std::string& ns, const std::vector<Predicate>& predicates = {}) = 0;
  virtual std::vector<kubectl::APIResourceInfo> GetAPIResources() = 0;
  virtual ClusterInfo GetClusterInfo() = 0;
  virtual std::shared_ptr<const kube::GVKParser> GetGVKParser() = 0;
  virtual errors::Result<std::map<ResourceKey, nlohmann::json>> GetManagedLiveObjs(
      const std::vector<nlohmann::json>& targets, const Predicate& is_managed) = 0;
  virtual std::shared_ptr<const nlohmann::json> GetOpenAPISchema() = 0;
  virtual std::string GetServerVersion() = 0;
  virtual void Invalidate(const std::vector<UpdateSettingsFunc>& options = {}) = 0;
  virtual errors::Result<bool> IsNamespaced(const vuvedu::kube::GroupKind& gk) = 0;
  virtual void IterateHierarchyV2(
      const std::vector<ResourceKey>& keys,
      const std::function<bool(const Resource&, const NamespaceResources&)>& action) = 0;
  virtual Unsubscribe OnEvent(OnEventHandler handler) = 0;
  virtual Unsubscribe OnProcessEventsHandler(cache::OnProcessEventsHandler handler) = 0;
  virtual Unsubscribe OnResourceUpdated(OnResourceUpdatedHandler handler) = 0;
};

std::shared_ptr<ClusterCache> NewClusterCache(const vuvedu::kube::RestConfig& config,
                                              const std::vector<UpdateSettingsFunc>& options = {});

UpdateSettingsFunc SetPopulateResourceInfoHandler(OnPopulateResourceInfoHandler handler);
UpdateSettingsFunc SetSettings(Settings settings);
UpdateSettingsFunc SetNamespaces(std::vector<std::string> namespaces);
UpdateSettingsFunc SetClusterResources(bool cluster_resources);
UpdateSettingsFunc SetConfig(vuvedu::kube::RestConfig config);
UpdateSettingsFunc SetListPageSize(int64_t size);
UpdateSettingsFunc SetListPageBufferSize(int32_t size);
UpdateSettingsFunc SetListSemaphore(std::shared_ptr<WeightedSemaphore> semaphore);
UpdateSettingsFunc SetResyncTimeout(std::chrono::nanoseconds timeout);
UpdateSettingsFunc SetWatchResyncTimeout(std::chrono::nanoseconds timeout);
UpdateSettingsFunc SetClusterSyncRetryTimeout(std::chrono::nanoseconds timeout);
UpdateSettingsFunc SetLogr(log::StructuredLogger logger);
UpdateSettingsFunc SetRetryOptions(int32_t max_retries, bool use_backoff, ListRetryFunc fn);
UpdateSettingsFunc SetRespectRBAC(int mode);
UpdateSettingsFunc SetBatchEventsProcessing(bool batch);
UpdateSettingsFunc SetEventProcessingInterval(std::chrono::nanoseconds interval);
// Replaces the cluster access (tests).
UpdateSettingsFunc SetKubectl(std::shared_ptr<kubectl::Kubectl> kubectl);

}  // namespace vuvedu::engine::cache
