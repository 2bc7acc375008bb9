// The cluster cache's record, shared by its units (not for other components).
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/cache/rw_mutex.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "util/context/channel.h"
#include "util/context/context.h"

namespace vuvedu::engine::cache {

struct apiMeta {
  bool namespaced = false;
  context::CancelFunc watch_cancel;
};

struct eventMeta {
  std::string event;
  std::shared_ptr<nlohmann::json> un;
  // The sync generation of the watch that received it.
  uint64_t generation = 0;
};

struct clusterCacheSync {
  std::mutex lock;
  std::optional<std::chrono::system_clock::time_point> sync_time;
  std::optional<errors::Error> sync_error;
  std::chrono::nanoseconds resync_timeout = std::chrono::hours(24);
  bool synced(std::chrono::nanoseconds retry_timeout) const;
};

// The "metadata" of an object or of a list; an empty object when it has none (never a copy).
const nlohmann::json& metadataOf(const nlohmann::json& object);

using NamespacedTable = std::map<vuvedu::kube::GroupKind, bool>;

// Where StatefulSets and claims of one namespace can find each other without visiting the
// namespace. A claim named "<stem>-<ordinal>" can belong to a StatefulSet with a claim prefix
// ("<template>-<name>") that ends its stem.
struct inferredOwnerIndex {
  // Claim prefix -> the StatefulSets with it.
  std::unordered_map<std::string, std::set<ResourceKey>> parents;
  // Reversed claim stem -> the claims with it (so that the stems ending with a prefix are one
  // range).
  std::map<std::string, std::set<ResourceKey>> claims;
  bool empty() const { return parents.empty() && claims.empty(); }
};

class clusterCache : public ClusterCache, public std::enable_shared_from_this<clusterCache> {
 public:
  explicit clusterCache(const vuvedu::kube::RestConfig& config);
  ~clusterCache() override;

  errors::Status EnsureSynced() override;
  std::map<ResourceKey, ResourcePtr> FindResources(
      const std::string& ns, const std::vector<Predicate>& predicates) override;
  std::vector<kubectl::APIResourceInfo> GetAPIResources() override;
  ClusterInfo GetClusterInfo() override;
  std::shared_ptr<const kube::GVKParser> GetGVKParser() override;
  errors::Result<std::map<ResourceKey, nlohmann::json>> GetManagedLiveObjs(
      const std::vector<nlohmann::json>& targets, const Predicate& is_managed) override;
  std::shared_ptr<const nlohmann::json> GetOpenAPISchema() override;
  std::string GetServerVersion() override;
  void Invalidate(const std::vector<UpdateSettingsFunc>& options) override;
  errors::Result<bool> IsNamespaced(const vuvedu::kube::GroupKind& gk) override;
  void IterateHierarchyV2(
      const std::vector<ResourceKey>& keys,
      const std::function<bool(const Resource&, const NamespaceResources&)>& action) override;
  Unsubscribe OnEvent(OnEventHandler handler) override;
  Unsubscribe OnProcessEventsHandler(cache::OnProcessEventsHandler handler) override;
  Unsubscribe OnResourceUpdated(OnResourceUpdatedHandler handler) override;

  // --- sync and listing
  errors::Status sync();
  using ListCallback =
      std::function<errors::Status(const vuvedu::kube::ResourceClient&, const std::string& ns)>;
  errors::Status processApi(const vuvedu::kube::DynamicClient& client,
                            const kubectl::APIResourceInfo& api, const ListCallback& callback);
  // Lists every item of `client`, visiting the items of each page together; returns the list's
  // resource version.
  errors::Result<std::string> listResources(
      const context::Context& ctx, const vuvedu::kube::ResourceClient& client,
      const std::function<errors::Status(nlohmann::json&)>& visit);
  // Lists one kind and replaces its records. With `lock` (from a watch task of sync
  // generation `generation`) the records are replaced under the write lock, and only while
  // that generation is current; without it the caller holds the write lock.
  errors::Result<std::string> loadInitialState(const context::Context& ctx,
                                               const kubectl::APIResourceInfo& api,
                                               const vuvedu::kube::ResourceClient& client,
                                               const std::string& ns, bool lock,
                                               uint64_t generation = 0);
  void replaceResourceCache(const vuvedu::kube::GroupKind& gk, std::vector<ResourcePtr> listed,
                            const std::string& ns);
  bool isRestrictedResource(const errors::Error& err) const;
  errors::Result<bool> checkPermission(const context::Context& ctx,
                                       const vuvedu::kube::DynamicClient& client,
                                       const kubectl::APIResourceInfo& api);
  errors::Status startMissingWatches();
  void invalidateEventMeta();
  ResourcePtr newResource(const nlohmann::json& object);

  // --- ownership index
  // Stores `r` (with the links to its inferred owners) and returns the record stored.
  ResourcePtr setNode(ResourcePtr r);
  // Stores `r` in place of the record under its key in both tables.
  void replaceNode(const ResourceKey& key, ResourcePtr r);
  void onNodeUpdated(const ResourcePtr& old_res, const ResourcePtr& new_res);
  void onNodeRemoved(const ResourceKey& key);
  void addToParentUIDToChildren(const std::string& uid, const ResourceKey& key);
  void removeFromParentUIDToChildren(const std::string& uid, const ResourceKey& key);
  void updateParentUIDToChildren(const ResourceKey& key, const Resource* old_res,
                                 const Resource* new_res);

  // --- watches
  void startWatch(const context::Context& ctx, const kubectl::APIResourceInfo& api,
                  const vuvedu::kube::ResourceClient& client, const std::string& ns,
                  std::string resource_version);
  void watchEvents(const context::Context& ctx, const kubectl::APIResourceInfo& api,
                   const vuvedu::kube::ResourceClient& client, const std::string& ns,
                   std::string resource_version, uint64_t generation);
  void stopWatching(const vuvedu::kube::GroupKind& gk, const std::string& ns, uint64_t generation);
  void handleCRDEvent(const std::string& type, const nlohmann::json& crd, uint64_t generation);
  void appendAPIResource(const kubectl::APIResourceInfo& info);
  void deleteAPIResource(const kubectl::APIResourceInfo& info);
  void recordEvent(const std::string& type, const nlohmann::json& object, uint64_t generation);
  void processEvents(std::shared_ptr<context::Channel<eventMeta>> channel);
  void processEventsBatch(std::vector<eventMeta>& events);
  void processEvent(const ResourceKey& key, const std::string& type,
                    const std::shared_ptr<nlohmann::json>& object);
  void spawn(std::function<void()> task);

  std::vector<OnResourceUpdatedHandler> getResourceUpdatedHandlers();
  std::vector<OnEventHandler> getEventHandlers();
  std::vector<cache::OnProcessEventsHandler> getProcessEventsHandlers();

  clusterCacheSync syncStatus;
  std::map<vuvedu::kube::GroupKind, apiMeta> apisMeta;
  bool batchEventsProcessing = false;
  // The batch queue. Unbounded, so that a watch task never blocks on it: once a sync or
  // Invalidate has closed it, a send fails at once and the event is dropped (the sync that
  // closed it re-lists everything).
  std::shared_ptr<context::Channel<eventMeta>> eventMetaCh;
  std::shared_ptr<const std::string> serverVersion = std::make_shared<std::string>();
  std::shared_ptr<const std::vector<kubectl::APIResourceInfo>> apiResources =
      std::make_shared<std::vector<kubectl::APIResourceInfo>>();
  std::shared_ptr<const NamespacedTable> namespacedResources;
  std::chrono::nanoseconds watchResyncTimeout = std::chrono::minutes(10);
  std::chrono::nanoseconds clusterSyncRetryTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds eventProcessingInterval = std::chrono::milliseconds(100);
  int64_t listPageSize = 500;
  int32_t listPageBufferSize = 1;
  std::shared_ptr<WeightedSemaphore> listSemaphore;
  int32_t listRetryLimit = 1;
  bool listRetryUseBackoff = false;
  ListRetryFunc listRetryFunc = ListRetryFuncNever;
  rwMutex lock;
  // Counts syncs and invalidations (under the write lock). A watch carries the generation it
  // was started in, and what it received is dropped once that generation has passed: a full
  // sync lists everything again, and an event received before it must not undo the list.
  uint64_t generation = 0;
  NamespaceResources resources;
  std::unordered_map<std::string, NamespaceResources> nsIndex;
  std::shared_ptr<kubectl::Kubectl> kubectl;
  bool kubectlIsDefault = true;
  log::StructuredLogger log;
  vuvedu::kube::RestConfig config;
  std::vector<std::string> namespaces;
  bool clusterResources = false;
  Settings settings;
  std::mutex handlersLock;
  uint64_t handlerKey = 0;
  OnPopulateResourceInfoHandler populateResourceInfoHandler;
  std::map<uint64_t, OnResourceUpdatedHandler> resourceUpdatedHandlers;
  std::map<uint64_t, OnEventHandler> eventHandlers;
  std::map<uint64_t, cache::OnProcessEventsHandler> processEventsHandlers;
  std::shared_ptr<const nlohmann::json> openAPISchema;
  std::shared_ptr<const kube::GVKParser> gvkParser;
  int respectRBAC = 0;
  std::unordered_map<std::string, std::set<ResourceKey>> parentUIDToChildren;
  std::unordered_map<std::string, inferredOwnerIndex> inferredOwners;  // by namespace
  void indexInferred(const ResourceKey& key, const Resource& r, bool add);
  // The claims of `parent`'s namespace that it may own, or owned before.
  std::set<ResourceKey> claimCandidates(const ResourceKey& key, const Resource& parent);

  // Guards the options against `Invalidate`, which applies new ones under the write lock and
  // this lock. Tasks that read options without the write lock (watch re-lists, event queueing,
  // the batch task) hold it shared, and never take the write lock while they hold it.
  std::shared_mutex optionsLock;

  // Guards the values read without the main lock (server version, API resources, schema,
  // parser, namespaced table): they are replaced whole, never changed in place.
  mutable std::mutex valuesLock;
  template <typename T>
  T load(const T& field) const {
    std::lock_guard g(valuesLock);
    return field;
  }
  template <typename T>
  void store(T& field, T value) {
    std::lock_guard g(valuesLock);
    field = std::move(value);
  }

  // Background tasks (watches, the batch task); all end with `root_`.
  context::Context root_;
  context::CancelFunc rootCancel_;
  std::mutex tasksLock_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

}  // namespace vuvedu::engine::cache
