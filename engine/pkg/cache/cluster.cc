// The cluster cache's model, options, handlers, full sync and listing.
#include <nlohmann/json.hpp>
#include <random>

#include "engine/pkg/cache/cluster_internal.h"
#include "engine/pkg/utils/kube/kube.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::cache {

using nlohmann::json;
namespace k8s = vuvedu::kube;

std::pair<std::vector<OwnerRef>, std::function<bool(const ResourceKey&)>> resolveResourceReferences(
    const json& object, const log::StructuredLogger& log);

// The version is left out of the key: "apps/v1" contributes just "apps", so an object read through
// another version of its group keeps the same key.
ResourceKey Resource::GetResourceKey() const {
  return kube::NewResourceKey(k8s::ParseGroupVersion(ref.api_version).group, ref.kind,
                              ref.namespace_, ref.name);
}

OwnerRef Resource::ToOwnerRef() const {
  return {ref.api_version, ref.kind, ref.name, ref.uid, std::nullopt, std::nullopt};
}

// References are matched by uid alone. Adding one that is there, or removing one that is not,
// changes nothing, so repeated calls do not pile up duplicates.
void Resource::SetOwnerRef(const OwnerRef& o, bool add) {
  auto it = std::find_if(owner_refs.begin(), owner_refs.end(),
                         [&](const OwnerRef& r) { return r.uid == o.uid; });
  bool found = it != owner_refs.end();
  if (add == found) return;
  if (add)
    owner_refs.push_back(o);
  else
    owner_refs.erase(it);
}

const json& metadataOf(const json& object) { return jsonread::Object(object, "metadata"); }

bool TopLevelResource(const Resource& r) { return r.owner_refs.empty(); }
bool ListRetryFuncNever(const errors::Error&) { return false; }

namespace {

class noopSettings : public kubectl::ResourceFilter {
 public:
  bool IsExcludedResource(const std::string&, const std::string&,
                          const std::string&) const override {
    return false;
  }
};

class semaphore : public WeightedSemaphore {
 public:
  explicit semaphore(int64_t size) : size_(size) {}
  errors::Status Acquire(const context::Context& ctx, int64_t n) override {
    // The callback takes mu_ before it notifies, so a cancellation cannot fall between a waiter's
    // test of the condition and its going to sleep, where the wake-up would be lost.
    auto handle = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    bool acquired;
    {
      // Units are taken while the lock is still held from the wait, so that no other waiter
      // can take the one this wait was woken for.
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return used_ + n <= size_ || ctx.Done(); });
      // A finished context wins even when units are free: nothing is taken, so the caller has
      // nothing to release.
      acquired = !ctx.Done();
      if (acquired) used_ += n;
    }
    // Called after mu_ is released, because the callback being removed takes mu_ itself.
    ctx.RemoveOnDone(handle);
    if (acquired) return {};
    return errors::Fail(ctx.Err().value_or(context::Canceled()));
  }
  void Release(int64_t n) override {
    std::lock_guard g(mu_);
    used_ -= n;
    // Wakes all waiters, since they may ask for different amounts and one woken alone might still
    // not fit.
    cv_.notify_all();
  }
  bool TryAcquire(int64_t n) override {
    std::lock_guard g(mu_);
    if (used_ + n > size_) return false;
    used_ += n;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t size_, used_ = 0;
};

// Lists the default semaphore lets run at once.
constexpr int kListWorkers = 50;

log::StructuredLogger defaultLogger() { return log::NewServiceLoggerAdapter(log::Default()); }

std::string kindText(const kubectl::APIResourceInfo& api) { return api.group_kind.String(); }

}  // namespace

Settings NewNoopSettings() { return {nullptr, std::make_shared<noopSettings>()}; }

std::shared_ptr<WeightedSemaphore> NewWeightedSemaphore(int64_t size) {
  return std::make_shared<semaphore>(size);
}

// EnsureSynced calls this with `lock` held. A failed attempt counts as synced until
// `retry_timeout` has passed: with 10 seconds, a failure at 12:00:00 is answered from memory until
// 12:00:10. After a success, a zero `resync_timeout` means that the data does not go stale by age.
bool clusterCacheSync::synced(std::chrono::nanoseconds retry_timeout) const {
  if (!sync_time) return false;
  auto now = std::chrono::system_clock::now();
  if (sync_error) return now < *sync_time + retry_timeout;
  if (resync_timeout.count() == 0) return true;
  return now < *sync_time + resync_timeout;
}

clusterCache::clusterCache(const k8s::RestConfig& cfg)
    : listSemaphore(NewWeightedSemaphore(kListWorkers)),
      kubectl(std::make_shared<kubectl::KubectlCmd>(defaultLogger(), tracing::Nop())),
      log(defaultLogger()),
      config(cfg),
      settings(NewNoopSettings()) {
  // Parent of the contexts that sync and startMissingWatches make, so that one cancel in the
  // destructor reaches them all.
  std::tie(root_, rootCancel_) = context::WithCancel(context::Background());
}

clusterCache::~clusterCache() {
  // Cancelling and closing come before the joins, since this is how the spawned tasks learn that
  // they should end. They use `this`, so the members have to outlive them.
  rootCancel_();
  {
    std::unique_lock g(lock);
    if (eventMetaCh) eventMetaCh->Close();
  }
  std::vector<Task> tasks;
  {
    std::lock_guard g(tasksLock_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

// Ended threads are collected on the next call, so they do not pile up over the life of the cache.
// Each must be joined, as destroying a joinable std::thread terminates the program.
void clusterCache::spawn(std::function<void()> task) {
  std::lock_guard g(tasksLock_);
  // Reap the tasks that have ended (joining them does not wait).
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    }),
                    done});
}

std::shared_ptr<ClusterCache> NewClusterCache(const k8s::RestConfig& config,
                                              const std::vector<UpdateSettingsFunc>& options) {
  // Has to be owned by a shared_ptr, as subscribe relies on weak_from_this. The options run in the
  // given order, so a later one overrides an earlier one; optionsLock is not needed, as nobody
  // else holds the cache yet.
  auto c = std::make_shared<clusterCache>(config);
  for (const auto& o : options) o(*c);
  return c;
}

UpdateSettingsFunc SetPopulateResourceInfoHandler(OnPopulateResourceInfoHandler h) {
  return [h](clusterCache& c) { c.populateResourceInfoHandler = h; };
}
UpdateSettingsFunc SetSettings(Settings s) {
  return [s](clusterCache& c) {
    c.settings = s;
    if (!c.settings.resources_filter)
      c.settings.resources_filter = NewNoopSettings().resources_filter;
  };
}
UpdateSettingsFunc SetNamespaces(std::vector<std::string> ns) {
  return [ns](clusterCache& c) { c.namespaces = ns; };
}
UpdateSettingsFunc SetClusterResources(bool v) {
  return [v](clusterCache& c) { c.clusterResources = v; };
}
UpdateSettingsFunc SetConfig(k8s::RestConfig cfg) {
  return [cfg](clusterCache& c) { c.config = cfg; };
}
UpdateSettingsFunc SetListPageSize(int64_t v) {
  return [v](clusterCache& c) { c.listPageSize = v; };
}
UpdateSettingsFunc SetListPageBufferSize(int32_t v) {
  return [v](clusterCache& c) { c.listPageBufferSize = v; };
}
UpdateSettingsFunc SetListSemaphore(std::shared_ptr<WeightedSemaphore> s) {
  return [s](clusterCache& c) { c.listSemaphore = s; };
}
UpdateSettingsFunc SetResyncTimeout(std::chrono::nanoseconds t) {
  return [t](clusterCache& c) {
    // The one option that takes a lock of its own, which is why Invalidate lets go of
    // syncStatus.lock before it runs the options.
    std::lock_guard g(c.syncStatus.lock);
    c.syncStatus.resync_timeout = t;
  };
}
UpdateSettingsFunc SetWatchResyncTimeout(std::chrono::nanoseconds t) {
  return [t](clusterCache& c) { c.watchResyncTimeout = t; };
}
UpdateSettingsFunc SetClusterSyncRetryTimeout(std::chrono::nanoseconds t) {
  return [t](clusterCache& c) { c.clusterSyncRetryTimeout = t; };
}
UpdateSettingsFunc SetLogr(log::StructuredLogger l) {
  return [l](clusterCache& c) {
    c.log = l;
    // A kubectl given through SetKubectl is kept; the default one is rebuilt so that it logs to
    // the new logger. The two options therefore work in either order.
    if (c.kubectlIsDefault) c.kubectl = std::make_shared<kubectl::KubectlCmd>(l, tracing::Nop());
  };
}
UpdateSettingsFunc SetRetryOptions(int32_t max, bool backoff, ListRetryFunc fn) {
  return [=](clusterCache& c) {
    // At least one attempt, since the loop in listResources runs this many times: 0 and -3 both
    // become 1.
    c.listRetryLimit = max < 1 ? 1 : max;
    c.listRetryUseBackoff = backoff;
    c.listRetryFunc = fn ? fn : ListRetryFuncNever;
  };
}
UpdateSettingsFunc SetRespectRBAC(int mode) {
  // 0 gives refused lists no special treatment, 1 drops the kind on a refusal, 2 asks the API
  // server about the permission first. Other numbers count as 0.
  return [mode](clusterCache& c) { c.respectRBAC = (mode == 1 || mode == 2) ? mode : 0; };
}
UpdateSettingsFunc SetBatchEventsProcessing(bool v) {
  return [v](clusterCache& c) { c.batchEventsProcessing = v; };
}
UpdateSettingsFunc SetEventProcessingInterval(std::chrono::nanoseconds t) {
  return [t](clusterCache& c) { c.eventProcessingInterval = t; };
}
UpdateSettingsFunc SetKubectl(std::shared_ptr<kubectl::Kubectl> k) {
  return [k](clusterCache& c) {
    c.kubectl = k;
    c.kubectlIsDefault = false;
  };
}

// ---- handlers

namespace {
// The returned function holds the cache weakly: it does not keep it alive, and it does nothing
// once the cache is gone. `registry` is a member of that cache, so the reference is good while
// `self` is held. A second call finds no such key and changes nothing.
template <typename H>
Unsubscribe subscribe(clusterCache& c, std::map<uint64_t, H>& registry, H handler) {
  std::lock_guard g(c.handlersLock);
  uint64_t key = c.handlerKey++;
  registry[key] = std::move(handler);
  auto weak = c.weak_from_this();
  return [weak, &registry, key] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->handlersLock);
    registry.erase(key);
  };
}
// Copies the handlers so that the caller can run them with handlersLock released, and a handler
// may then subscribe or unsubscribe. They come in the order of subscription, as the keys only
// grow.
template <typename H>
std::vector<H> snapshot(std::mutex& mu, const std::map<uint64_t, H>& registry) {
  std::lock_guard g(mu);
  std::vector<H> out;
  for (const auto& [k, h] : registry) out.push_back(h);
  return out;
}
}  // namespace

Unsubscribe clusterCache::OnResourceUpdated(OnResourceUpdatedHandler h) {
  return subscribe(*this, resourceUpdatedHandlers, std::move(h));
}
Unsubscribe clusterCache::OnEvent(OnEventHandler h) {
  return subscribe(*this, eventHandlers, std::move(h));
}
Unsubscribe clusterCache::OnProcessEventsHandler(cache::OnProcessEventsHandler h) {
  return subscribe(*this, processEventsHandlers, std::move(h));
}
std::vector<OnResourceUpdatedHandler> clusterCache::getResourceUpdatedHandlers() {
  return snapshot(handlersLock, resourceUpdatedHandlers);
}
std::vector<OnEventHandler> clusterCache::getEventHandlers() {
  return snapshot(handlersLock, eventHandlers);
}
std::vector<cache::OnProcessEventsHandler> clusterCache::getProcessEventsHandlers() {
  return snapshot(handlersLock, processEventsHandlers);
}

// ---- small reads

std::string clusterCache::GetServerVersion() { return *load(serverVersion); }
std::vector<kubectl::APIResourceInfo> clusterCache::GetAPIResources() {
  return *load(apiResources);
}
std::shared_ptr<const json> clusterCache::GetOpenAPISchema() { return load(openAPISchema); }
std::shared_ptr<const kube::GVKParser> clusterCache::GetGVKParser() { return load(gvkParser); }

errors::Result<bool> clusterCache::IsNamespaced(const k8s::GroupKind& gk) {
  // The table is null after Invalidate until a new one is stored; in between, each kind is
  // answered as not found.
  auto table = load(namespacedResources);
  if (table) {
    if (auto it = table->find(gk); it != table->end()) return it->second;
  }
  return errors::Fail(k8s::NewNotFound(gk.group, ""));
}

ClusterInfo clusterCache::GetClusterInfo() {
  // Same order of locks as in EnsureSynced and Invalidate: `lock` first, then syncStatus.lock.
  // Taking them the other way round could deadlock.
  std::shared_lock g(lock);
  std::lock_guard s(syncStatus.lock);
  return {config.host,
          *load(serverVersion),
          static_cast<int>(resources.size()),
          static_cast<int>(apisMeta.size()),
          syncStatus.sync_time,
          syncStatus.sync_error,
          *load(apiResources)};
}

ResourcePtr clusterCache::newResource(const json& object) {
  auto [refs, test] = resolveResourceReferences(object, log);
  auto r = std::make_shared<Resource>();
  PopulatedInfo populated;
  // Has to run before `refs` is moved into the record below: a moved-from list could look empty,
  // and an owned object would be reported to the handler as having no owner.
  if (populateResourceInfoHandler) populated = populateResourceInfoHandler(object, refs.empty());
  const json& meta = metadataOf(object);
  r->resource_version = jsonread::String(meta, "resourceVersion");
  // Read straight from the object: a reference object built per item only to be read back
  // would cost a sync of many objects more than the rest of this record.
  r->ref = {k8s::GroupVersionKindOf(object).kind,
            k8s::NamespaceOf(object),
            k8s::NameOf(object),
            k8s::UIDOf(object),
            jsonread::String(object, "apiVersion"),
            ""};
  r->owner_refs = std::move(refs);
  r->info = std::move(populated.info);
  if (auto ts = jsonread::StringView(meta, "creationTimestamp"); !ts.empty()) {
    if (auto t = duration::ParseRFC3339(ts)) r->creation_timestamp = *t;
  }
  r->is_inferred_parent_of = std::move(test);
  // The whole manifest is copied just when the handler asks for it; otherwise `resource` stays
  // empty, and readers have to expect that.
  if (populated.keep_manifest) r->resource = std::make_shared<const json>(object);
  return r;
}

// ---- sync

errors::Status clusterCache::EnsureSynced() {
  {
    // Quick path that does not touch the cache lock. It reports a remembered failure as well, so a
    // cluster that cannot be reached is not tried again on each call.
    std::lock_guard s(syncStatus.lock);
    if (syncStatus.synced(clusterSyncRetryTimeout)) {
      if (syncStatus.sync_error) return errors::Fail(*syncStatus.sync_error);
      return {};
    }
  }
  std::unique_lock g(lock);
  std::lock_guard s(syncStatus.lock);
  // Asked again because another caller may have finished a sync while this one waited for the
  // locks.
  if (syncStatus.synced(clusterSyncRetryTimeout)) {
    if (syncStatus.sync_error) return errors::Fail(*syncStatus.sync_error);
    return {};
  }
  auto st = sync();
  // The time is taken after the attempt and set on failure too, so both timeouts count from its
  // end. syncStatus.lock is held all along, which makes other callers wait for this result rather
  // than start a sync of their own.
  syncStatus.sync_time = std::chrono::system_clock::now();
  syncStatus.sync_error = st ? std::nullopt : std::optional<errors::Error>(st.error());
  return st;
}

void clusterCache::invalidateEventMeta() {
  if (eventMetaCh) {
    // The processing task has its own pointer to the channel, so dropping this one is not enough:
    // closing is what reaches it.
    eventMetaCh->Close();
    eventMetaCh.reset();
  }
}

void clusterCache::Invalidate(const std::vector<UpdateSettingsFunc>& options) {
  std::unique_lock g(lock);
  // A list begun in loadInitialState under the former number is refused when it comes to store its
  // result.
  ++generation;
  {
    std::lock_guard s(syncStatus.lock);
    // Makes the next EnsureSynced run a sync. The cached resources stay in place until that sync
    // clears them.
    syncStatus.sync_time.reset();
  }
  // Has to come before apisMeta.clear(), which drops the cancel functions.
  for (auto& [gk, meta] : apisMeta) meta.watch_cancel();
  {
    // loadInitialState can hold this lock shared while it lists, so the options change between
    // such lists and not in the middle of one.
    std::unique_lock o(optionsLock);
    for (const auto& o : options) o(*this);
  }
  if (batchEventsProcessing) invalidateEventMeta();
  apisMeta.clear();
  store(namespacedResources, std::shared_ptr<const NamespacedTable>());
  log.Info("Invalidated cluster");
}

// Runs with `lock` and syncStatus.lock held by EnsureSynced. It forgets the old state first, then
// reads version, API resources and schema, and finally lists the kinds in parallel. A failure can
// leave the cache empty or partly filled; EnsureSynced records the error, and the next attempt
// starts from empty again.
errors::Status clusterCache::sync() {
  log.Info("Start syncing cluster");
  ++generation;
  for (auto& [gk, meta] : apisMeta) meta.watch_cancel();
  invalidateEventMeta();
  if (batchEventsProcessing) eventMetaCh = std::make_shared<context::Channel<eventMeta>>();
  apisMeta.clear();
  resources.clear();
  nsIndex.clear();
  parentUIDToChildren.clear();
  inferredOwners.clear();
  auto namespaced = std::make_shared<NamespacedTable>();

  auto version = kubectl->GetServerVersion(config);
  if (!version) return errors::Fail(errors::Wrap(version.error(), "failed to get server version"));
  store(serverVersion, std::shared_ptr<const std::string>(std::make_shared<std::string>(*version)));
  // Unfiltered, and kept for GetAPIResources and GetClusterInfo. The second query below goes
  // through the settings' filter and decides which kinds are listed and watched.
  auto all = kubectl->GetAPIResources(config, false, kubectl::NoopFilter());
  if (!all) return errors::Fail(errors::Wrap(all.error(), "failed to get api resources"));
  store(apiResources, std::shared_ptr<const std::vector<kubectl::APIResourceInfo>>(
                          std::make_shared<std::vector<kubectl::APIResourceInfo>>(*all)));
  auto schema = kubectl->LoadOpenAPISchema(config);
  if (!schema)
    return errors::Fail(
        errors::Wrap(schema.error(), "failed to load open api schema while syncing cluster cache"));
  store(openAPISchema, schema->document);
  // When the answer has no parser, the one from an earlier sync remains.
  if (schema->parser) store(gvkParser, schema->parser);
  auto apis = kubectl->GetAPIResources(config, true, *settings.resources_filter);
  if (!apis) return errors::Fail(errors::Wrap(apis.error(), "failed to get api resources"));
  auto client = kubectl->NewDynamicClient(config);
  if (!client) return errors::Fail(errors::Wrap(client.error(), "failed to create client"));

  if (batchEventsProcessing) {
    // The task gets the channel by value: Invalidate or a later sync may replace eventMetaCh, and
    // the task must stay with the channel it was started for.
    auto ch = eventMetaCh;
    spawn([this, ch] { processEvents(ch); });
  }

  // Guards apisMeta, the new table and the calls of setNode. `lock` belongs to the thread that
  // runs sync, so it does not keep the workers apart from each other.
  std::mutex mu;
  // The lists wait for the list semaphore anyway: a bounded set of workers runs them, as many
  // as the default semaphore lets list at once.
  auto st = kubectl::RunAllAsync(
      static_cast<int>(apis->size()),
      [&](int i) -> errors::Status {
        const auto& api = (*apis)[i];
        context::Context ctx;
        {
          std::lock_guard m(mu);
          auto [c, cancel] = context::WithCancel(root_);
          ctx = c;
          apisMeta[api.group_kind] = {api.meta.namespaced, cancel};
          (*namespaced)[api.group_kind] = api.meta.namespaced;
        }
        return processApi(
            **client, api,
            [&](const k8s::ResourceClient& rc, const std::string& ns) -> errors::Status {
              // A page's records are built before the lock is taken and stored under one hold
              // of it, so that the lists contend for it once a page rather than once an object.
              std::vector<ResourcePtr> page;
              auto rv = listResources(ctx, rc, [&](json& items) -> errors::Status {
                page.clear();
                page.reserve(items.size());
                for (const auto& item : items) page.push_back(newResource(item));
                std::lock_guard m(mu);
                for (const auto& r : page) setNode(r);
                return {};
              });
              if (!rv) {
                bool leaveOut = false;
                if (isRestrictedResource(rv.error())) {
                  if (respectRBAC == 1) {
                    leaveOut = true;
                  } else {
                    auto permitted = checkPermission(ctx, **client, api);
                    if (!permitted)
                      return errors::Fail(
                          "failed to check permissions for resource {}: {}, original error={}",
                          kindText(api), permitted.error().message(), rv.error().message());
                    // If the review says that listing is allowed, the refusal has another cause,
                    // and the list error goes on to fail the sync.
                    leaveOut = !*permitted;
                  }
                }
                if (leaveOut) {
                  std::lock_guard m(mu);
                  if (auto it = apisMeta.find(api.group_kind); it != apisMeta.end()) {
                    it->second.watch_cancel();
                    apisMeta.erase(it);
                  }
                  namespaced->erase(api.group_kind);
                  return {};
                }
                return errors::Fail(errors::Wrap(
                    rv.error(), "failed to load initial state of resource {}", kindText(api)));
              }
              // The watch gets the list's resourceVersion, the point from which a Kubernetes watch
              // can report what changed after the list was read.
              startWatch(ctx, api, rc, ns, *rv);
              return {};
            });
      },
      kListWorkers);
  // Stored through one pointer after the workers are done, so IsNamespaced does not read a table
  // that is still being filled.
  store(namespacedResources, std::shared_ptr<const NamespacedTable>(namespaced));
  if (!st) {
    log.Error(st.error(), "Failed to sync cluster");
    return errors::Fail(errors::Wrap(st.error(), "failed to sync cluster {}", config.host));
  }
  log.Info("Cluster successfully synced");
  return {};
}

// Calls back once with "" when no namespaces are configured. With {"a", "b"}, a namespaced kind is
// called for "a" and then "b", stopping at the first failure; a cluster-scoped kind is called once
// if `clusterResources` is set, else not at all, which counts as success.
errors::Status clusterCache::processApi(const k8s::DynamicClient& client,
                                        const kubectl::APIResourceInfo& api,
                                        const ListCallback& callback) {
  auto rc = client.Resource(api.group_version_resource);
  if (namespaces.empty()) return callback(rc, "");
  if (!api.meta.namespaced) {
    if (clusterResources) return callback(rc, "");
    return {};
  }
  for (const auto& ns : namespaces)
    if (auto st = callback(rc.Namespace(ns), ns); !st) return st;
  return {};
}

namespace {

// One list page, or why it could not be read.
struct listedPage {
  // fetch sets exactly one of the two, and the reader takes an empty `page` to mean that `err` has
  // a value.
  std::optional<json> page;
  std::optional<errors::Error> err;
};

// `base` lengthened by a random part of up to `factor` of it, so that lists failing together do
// not retry in step.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds base, double factor) {
  // One generator per thread, because lists run at the same time and a shared one would need a
  // lock. With base 10ms and factor 0.1 the result lies between 10ms and 11ms.
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> extra(0.0, factor);
  return base + std::chrono::duration_cast<std::chrono::nanoseconds>(base * extra(rng));
}

}  // namespace

// Follows the continue tokens page by page, hands each page's items to `visit` on the calling
// thread, and returns the resourceVersion of the last page. Pages visited before a failure stay
// visited, so a caller that needs all or nothing must collect first, as loadInitialState does.
errors::Result<std::string> clusterCache::listResources(
    const context::Context& ctx, const k8s::ResourceClient& client,
    const std::function<errors::Status(json&)>& visit) {
  if (auto st = listSemaphore->Acquire(ctx, 1); !st)
    return errors::Fail(errors::Wrap(st.error(), "failed to acquire list semaphore"));
  struct Release {
    WeightedSemaphore* s;
    ~Release() { s->Release(1); }
  } release{listSemaphore.get()};

  // The options as they are now: the fetching task reads only these copies.
  const int64_t pageSize = listPageSize;
  const int32_t retryLimit = listRetryLimit;
  const bool useBackoff = listRetryUseBackoff;
  const ListRetryFunc retryFunc = listRetryFunc;
  const auto logger = log;
  int tries = 0;
  auto fetch = [&, pageSize, retryLimit, useBackoff](const context::Context& c,
                                                     const std::string& token) -> listedPage {
    k8s::ListOptions options{.limit = pageSize, .continue_token = token};
    std::optional<errors::Error> lastErr;
    std::chrono::nanoseconds wait = std::chrono::milliseconds(10);
    // With a limit of 3 and backoff the pauses are about 10ms and 50ms; without backoff, about
    // 10ms twice. No pause follows the last attempt, and an error that the retry function declines
    // ends the loop at once.
    for (int attempt = 0; attempt < retryLimit; ++attempt) {
      auto list = client.List(c, options);
      if (list) return {std::move(*list), std::nullopt};
      lastErr = list.error();
      if (!(retryLimit > 1 && retryFunc(list.error()))) break;
      ++tries;
      logger.Info(fmt::format("Error while listing resources: {} (try {}/{})",
                              list.error().message(), tries, retryLimit));
      if (attempt + 1 < retryLimit && !c.WaitFor(jittered(wait, 0.1))) break;
      if (useBackoff) wait *= 5;
    }
    return {std::nullopt,
            errors::Wrap(lastErr.value_or(errors::New("list failed")), "failed to list resources")};
  };
  auto next = [](const json& page) { return jsonread::String(metadataOf(page), "continue"); };

  // Pages are fetched by a task of their own, up to `listPageBufferSize` ahead of the items
  // being visited here; with no buffer they are fetched in turn.
  std::optional<std::thread> fetcher;
  std::shared_ptr<context::Channel<listedPage>> pages;
  context::CancelFunc stopFetching;
  if (listPageBufferSize > 0) {
    pages = std::make_shared<context::Channel<listedPage>>(listPageBufferSize);
    // A context of its own lets an early return stop the fetcher, which may be blocked sending to
    // a full buffer.
    auto [fetchCtx, cancel] = context::WithCancel(ctx);
    stopFetching = cancel;
    fetcher.emplace([&, fetchCtx, pages] {
      std::string token;
      do {
        auto page = fetch(fetchCtx, token);
        // Read before the page is moved into the channel. A failed page gives an empty token, so
        // its error is sent as the last entry and the loop ends.
        token = page.page ? next(*page.page) : "";
        if (!pages->Send(fetchCtx, std::move(page))) break;
      } while (!token.empty());
      pages->Close();
    });
  }
  // Declared after `release` and after what the fetcher refers to, so it is destroyed before them
  // on each return: the thread is joined while `fetch` and `next` still exist, and before the
  // semaphore unit is given back.
  struct Join {
    std::optional<std::thread>& t;
    context::CancelFunc& cancel;
    ~Join() {
      if (!t) return;
      cancel();
      t->join();
    }
  } join{fetcher, stopFetching};

  std::string resourceVersion;
  std::string token;
  do {
    listedPage page;
    if (pages) {
      auto got = pages->Recv();
      if (!got) return errors::Fail(ctx.Err().value_or(context::Canceled()));
      page = std::move(*got);
    } else {
      page = fetch(ctx, token);
    }
    if (!page.page) return errors::Fail(*page.err);
    resourceVersion = jsonread::String(metadataOf(*page.page), "resourceVersion");
    // With a fetcher this token just tells when to stop, as the fetcher follows its own copy;
    // without one it also names the next page to fetch.
    token = next(*page.page);
    if (auto items = page.page->find("items"); items != page.page->end() && items->is_array()) {
      // The whole page is checked first, so `visit` is given objects only and does not start on a
      // page with a bad entry.
      for (const auto& item : *items)
        if (!item.is_object())
          return errors::Fail("object {}/{} has an unexpected type", item.type_name(), "");
      if (auto st = visit(*items); !st) return errors::Fail(st.error());
    }
  } while (!token.empty());
  return resourceVersion;
}

errors::Result<std::string> clusterCache::loadInitialState(const context::Context& ctx,
                                                           const kubectl::APIResourceInfo& api,
                                                           const k8s::ResourceClient& client,
                                                           const std::string& ns, bool withLock,
                                                           uint64_t gen) {
  // Collected in full before the cache is touched. A list that fails on its third page changes
  // nothing, whereas storing a partial list would make replaceResourceCache remove the objects not
  // yet listed.
  std::vector<ResourcePtr> items;
  errors::Result<std::string> rv;
  {
    // Without the write lock the options are read under their own lock; with it (called from
    // startMissingWatches) Invalidate cannot run.
    std::shared_lock o(optionsLock, std::defer_lock);
    if (withLock) o.lock();
    rv = listResources(ctx, client, [&](json& page) -> errors::Status {
      for (const auto& item : page) items.push_back(newResource(item));
      return {};
    });
  }
  if (!rv)
    return errors::Fail(
        errors::Wrap(rv.error(), "failed to load initial state of resource {}", kindText(api)));
  if (withLock) {
    // optionsLock is released by now. Invalidate takes `lock` first and then optionsLock, so
    // waiting here with optionsLock still held could deadlock.
    std::unique_lock g(lock);
    // Invalidate and sync both raise `generation`; a different number means that this list belongs
    // to a state since thrown away.
    if (gen != generation) return errors::Fail(context::Canceled());
    replaceResourceCache(api.group_kind, std::move(items), ns);
  } else {
    replaceResourceCache(api.group_kind, std::move(items), ns);
  }
  return *rv;
}

// Brings the cache in line with a complete list of one kind, in `ns` or, when that is empty, in
// all namespaces. `lock` must be held. An object new to the cache reaches onNodeUpdated with a
// null `old`.
void clusterCache::replaceResourceCache(const k8s::GroupKind& gk, std::vector<ResourcePtr> listed,
                                        const std::string& ns) {
  std::unordered_map<ResourceKey, bool, ResourceKeyHash> seen;
  for (auto& r : listed) {
    auto key = r->GetResourceKey();
    seen[key] = true;
    ResourcePtr old;
    if (auto it = resources.find(key); it != resources.end()) {
      old = it->second;
      // Equal resource versions mean an unchanged object, so the stored record stays and no update
      // is raised. The key is already marked as seen; otherwise the object would be removed below.
      if (old->resource_version == r->resource_version) continue;
    }
    onNodeUpdated(old, r);
  }
  // Keys are gathered first so that `resources` is not altered while it is walked. A list of
  // namespace "a" says nothing about "b", so with `ns` "a" the objects in "b" are left alone.
  std::vector<ResourceKey> gone;
  for (const auto& [key, r] : resources)
    if (key.group == gk.group && key.kind == gk.kind && (ns.empty() || key.namespace_ == ns) &&
        !seen.contains(key))
      gone.push_back(key);
  for (const auto& key : gone) onNodeRemoved(key);
}

bool clusterCache::isRestrictedResource(const errors::Error& err) const {
  // In mode 0 nothing counts as restricted, and a forbidden or unauthorized answer is handled like
  // other errors.
  return respectRBAC != 0 && (k8s::IsForbidden(err) || k8s::IsUnauthorized(err));
}

errors::Result<bool> clusterCache::checkPermission(const context::Context& ctx,
                                                   const k8s::DynamicClient& client,
                                                   const kubectl::APIResourceInfo& api) {
  // "*" asks about listing in all namespaces. When the cache is limited to some, a namespaced kind
  // is asked about in the first of them instead.
  json attrs = {{"namespace", "*"},
                {"verb", "list"},
                {"group", api.group_kind.group},
                {"resource", api.group_version_resource.resource}};
  if (!namespaces.empty()) {
    if (!api.meta.namespaced) {
      // processApi does not list cluster-scoped kinds in this case, so there is nothing to ask.
      if (!clusterResources) return true;
    } else {
      attrs["namespace"] = namespaces.front();
    }
  }
  json review = {{"apiVersion", "authorization.k8s.io/v1"},
                 {"kind", "SelfSubjectAccessReview"},
                 {"spec", {{"resourceAttributes", attrs}}}};
  // This create stores no object: the API server answers with the review itself, its verdict in
  // `status.allowed`.
  auto out = client.Resource({"authorization.k8s.io", "v1", "selfsubjectaccessreviews"})
                 .Create(ctx, review);
  if (!out)
    return errors::Fail(errors::Wrap(out.error(), "failed to create self subject access review"));
  return jsonread::Bool(*out, {"status", "allowed"});
}

// Picks up the kinds that have no entry in apisMeta yet and lists and watches them one after
// another; kinds with an entry keep their watches. The new table is published only when the whole
// run succeeds.
errors::Status clusterCache::startMissingWatches() {
  auto apis = kubectl->GetAPIResources(config, true, *settings.resources_filter);
  if (!apis) return errors::Fail(errors::Wrap(apis.error(), "failed to get APIResources"));
  auto client = kubectl->NewDynamicClient(config);
  if (!client) return errors::Fail(errors::Wrap(client.error(), "failed to create client"));
  auto table = std::make_shared<NamespacedTable>();
  // Covers the kinds already watched too, because it replaces the old table as a whole.
  for (const auto& api : *apis) (*table)[api.group_kind] = api.meta.namespaced;
  for (const auto& api : *apis) {
    if (apisMeta.contains(api.group_kind)) continue;
    auto [ctx, cancel] = context::WithCancel(root_);
    apisMeta[api.group_kind] = {api.meta.namespaced, cancel};
    auto st = processApi(
        **client, api, [&](const k8s::ResourceClient& rc, const std::string& ns) -> errors::Status {
          // Passes `false` because `lock` is already held, and loadInitialState would otherwise
          // take it a second time.
          auto rv = loadInitialState(ctx, api, rc, ns, false);
          if (!rv && isRestrictedResource(rv.error())) {
            bool keep = false;
            if (respectRBAC == 2) {
              auto permitted = checkPermission(ctx, **client, api);
              if (!permitted)
                return errors::Fail(
                    "failed to check permissions for resource {}: {}, original error={}",
                    kindText(api), permitted.error().message(), rv.error().message());
              keep = *permitted;
            }
            if (!keep) {
              if (auto it = apisMeta.find(api.group_kind); it != apisMeta.end()) {
                it->second.watch_cancel();
                apisMeta.erase(it);
              }
              table->erase(api.group_kind);
              return {};
            }
          }
          // Unlike in sync, a failed list does not by itself end the run: unless the kind was
          // dropped above, its watch starts with an empty version.
          startWatch(ctx, api, rc, ns, rv ? *rv : "");
          return {};
        });
    if (!st) return st;
  }
  store(namespacedResources, std::shared_ptr<const NamespacedTable>(table));
  return {};
}

}  // namespace vuvedu::engine::cache
