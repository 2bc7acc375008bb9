// The cluster cache's watches, events, batch processing and CRD handling.
#include <nlohmann/json.hpp>

#include "engine/pkg/cache/cluster_internal.h"
#include "engine/pkg/utils/kube/kube.h"
#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::cache {

using nlohmann::json;
namespace k8s = vuvedu::kube;

namespace {
// True for Endpoints of the core group, whose group is the empty string. recordEvent uses it to
// leave their MODIFIED events out of the cache; ADDED and DELETED ones still go through.
bool skipAppRequeuing(const ResourceKey& key) {
  return key.group.empty() && key.kind == "Endpoints";
}
}  // namespace

// The task outlives this call, so it captures its arguments by copy. It holds the cache by plain
// pointer, which must therefore stay valid while the task runs.
void clusterCache::startWatch(const context::Context& ctx, const kubectl::APIResourceInfo& api,
                              const k8s::ResourceClient& client, const std::string& ns,
                              std::string rv) {
  // Called under the write lock: the generation is the one the watch belongs to.
  spawn([this, ctx, api, client, ns, rv = std::move(rv), gen = generation] {
    watchEvents(ctx, api, client, ns, rv, gen);
  });
}

// Each attempt lists the resources when it has no version, then watches from that version and
// passes events to recordEvent until something ends the attempt. A failure makes the retry loop
// begin another one; an empty status, returned once ctx is done, ends the loop.
void clusterCache::watchEvents(const context::Context& ctx, const kubectl::APIResourceInfo& api,
                               const k8s::ResourceClient& client, const std::string& ns,
                               std::string rv, uint64_t gen) {
  auto kind = api.group_kind.kind;
  std::string host;
  std::optional<log::StructuredLogger> logger;
  std::chrono::nanoseconds resyncTimeout;
  {
    std::shared_lock o(optionsLock);
    host = config.host;
    logger = log;
    resyncTimeout = watchResyncTimeout;
  }
  kube::RetryUntilSucceed(
      ctx, std::chrono::seconds(1), fmt::format("watch {} on {}", kind, host), *logger,
      [&]() -> errors::Status {
        // Clears the version however the attempt ends, so a retry lists afresh instead of
        // resuming. The version handed in by the caller thus serves the first attempt only.
        struct ClearVersion {
          std::string& rv;
          ~ClearVersion() { rv.clear(); }
        } clear{rv};
        try {
          if (rv.empty()) {
            auto loaded = loadInitialState(ctx, api, client, ns, true, gen);
            if (!loaded && ctx.Done()) return {};
            if (!loaded) return errors::Fail(loaded.error());
            rv = *loaded;
          }
          // The version can still be empty after loading; the watch then starts from "1".
          auto watcher = k8s::RetryWatcher::New(
              ctx, rv.empty() ? "1" : rv,
              [this, client, api, ns, gen](const context::Context& c, const std::string& version)
                  -> errors::Result<std::unique_ptr<k8s::Watcher>> {
                auto w =
                    client.Watch(c, {.resource_version = version, .allow_watch_bookmarks = true});
                // NotFound means the server no longer serves this type, so its watch and cached
                // resources are dropped here rather than retried for good.
                if (!w && k8s::IsNotFound(w.error())) stopWatching(api.group_kind, ns, gen);
                return w;
              });
          if (!watcher)
            return errors::Fail(errors::Wrap(watcher.error(), "failed to create resource watcher"));
          // Without a positive timeout, waitCtx stays ctx itself and the cancel function does
          // nothing, so the watch has no forced resync.
          context::Context waitCtx = ctx;
          context::CancelFunc cancelTimer = [] {};
          if (resyncTimeout.count() > 0)
            std::tie(waitCtx, cancelTimer) = context::WithTimeout(ctx, resyncTimeout);
          // Declared after the watcher and the timer, so it is destroyed before them and its
          // pointer and reference are still valid when it runs.
          struct Stop {
            k8s::RetryWatcher* w;
            context::CancelFunc& cancel;
            ~Stop() {
              w->Stop();
              cancel();
            }
          } stop{watcher->get(), cancelTimer};
          auto events = (*watcher)->ResultChan();
          for (;;) {
            auto event = events->Recv(waitCtx);
            // ctx is tested before waitCtx, which derives from it and is done too when ctx is
            // cancelled. The other order would report a cancelled watch as a timeout and have it
            // retried.
            if (ctx.Done()) return {};
            if (waitCtx.Done())
              return errors::Fail("resyncing {} on {} due to timeout", kind, host);
            if (!event) return errors::Fail("watch {} on {} has closed", kind, host);
            if (event->type == k8s::EventType::kBookmark) continue;
            if (event->type == k8s::EventType::kError)
              return errors::Fail("watch {} on {} has closed", kind, host);
            if (!event->object.is_object())
              return errors::Fail("failed to convert to *unstructured.Unstructured: {}",
                                  event->object.dump());
            std::string type(k8s::EventTypeName(event->type));
            // Both calls take the cache's lock themselves, so none may be held here.
            recordEvent(type, event->object, gen);
            if (kube::IsCRD(event->object)) handleCRDEvent(type, event->object, gen);
          }
        } catch (const std::exception& e) {
          return errors::Fail("recovered from panic: {}\n{}", e.what(), "");
        }
      });
}

// Cancels the type's watch, forgets the type and replaces its cached resources in ns with an empty
// set. A second call for the same type finds no entry and returns.
void clusterCache::stopWatching(const k8s::GroupKind& gk, const std::string& ns, uint64_t gen) {
  std::unique_lock g(lock);
  if (gen != generation) return;  // a watch of an earlier sync: that sync's state is gone
  auto it = apisMeta.find(gk);
  if (it == apisMeta.end()) return;
  it->second.watch_cancel();
  apisMeta.erase(it);
  replaceResourceCache(gk, {}, ns);
  log.Info(fmt::format("Stop watching: {} not found", gk.String()));
}

// Copies the list, changes the copy and stores it, so a reader still holding the old pointer sees
// an unchanged list. The write lock keeps two such updates from losing one another's change. An
// entry with the same group, kind and version leaves the list as it was.
void clusterCache::appendAPIResource(const kubectl::APIResourceInfo& info) {
  std::unique_lock g(lock);
  auto list = std::make_shared<std::vector<kubectl::APIResourceInfo>>(*load(apiResources));
  for (const auto& a : *list)
    if (a.group_kind == info.group_kind &&
        a.group_version_resource.version == info.group_version_resource.version)
      return;
  list->push_back(info);
  store(apiResources, std::shared_ptr<const std::vector<kubectl::APIResourceInfo>>(list));
}

void clusterCache::deleteAPIResource(const kubectl::APIResourceInfo& info) {
  std::unique_lock g(lock);
  auto list = std::make_shared<std::vector<kubectl::APIResourceInfo>>(*load(apiResources));
  // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].group_kind == info.group_kind &&
        (*list)[i].group_version_resource.version == info.group_version_resource.version) {
      (*list)[i] = list->back();
      list->pop_back();
      break;
    }
  }
  store(apiResources, std::shared_ptr<const std::vector<kubectl::APIResourceInfo>>(list));
}

// Builds one API entry per version the CRD lists, so versions v1beta1 and v1 give two entries of
// the same group and kind. The entries are then removed or added by event type, and the schema is
// reloaded in either case.
void clusterCache::handleCRDEvent(const std::string& type, const json& crd, uint64_t gen) {
  std::optional<log::StructuredLogger> logger;
  {
    std::shared_lock o(optionsLock);
    logger = log;
  }
  std::vector<kubectl::APIResourceInfo> infos;
  const json& spec = jsonread::Object(crd, "spec");
  const json& names = jsonread::Object(spec, "names");
  std::string group = jsonread::String(spec, "group");
  std::string plural = jsonread::String(names, "plural");
  std::string kindName = jsonread::String(names, "kind");
  for (const auto& v : jsonread::Array(spec, "versions")) {
    kubectl::APIResourceInfo info;
    info.group_kind = {group, kindName};
    info.group_version_resource = {group, jsonread::String(v, "name"), plural};
    info.meta.name = plural;
    info.meta.singular_name = jsonread::String(names, "singular");
    info.meta.namespaced = jsonread::StringView(spec, "scope") == "Namespaced";
    info.meta.group = group;
    info.meta.version = jsonread::String(v, "name");
    info.meta.kind = kindName;
    info.meta.short_names = jsonread::Strings(names, "shortNames");
    info.meta.verbs = {"list", "watch", "get"};
    infos.push_back(std::move(info));
  }
  if (type == "DELETED") {
    // Only the API entries go here; the watch on the kind is ended by stopWatching when opening it
    // gives NotFound.
    for (const auto& i : infos) deleteAPIResource(i);
  } else {
    auto key = kube::GetResourceKey(crd);
    logger->Info("Updating Kubernetes APIs, watches, and Open API schemas due to CRD event",
                 "eventType", type, "groupKind", k8s::GroupKind{key.group, key.kind}.String());
    if (type == "ADDED")
      for (const auto& i : infos) appendAPIResource(i);
    // Taken only after the loop above, because appendAPIResource locks the same non-recursive
    // mutex.
    std::unique_lock g(lock);
    // While the cache is invalidated no watch is started, nor for an event of an earlier sync.
    if (gen == generation && !apisMeta.empty()) {
      if (auto st = startMissingWatches(); !st)
        log.Error(st.error(), "Failed to start missing watch");
    }
  }
  std::unique_lock g(lock);
  // Readers of the cache wait while the schema loads. If loading fails, the previous schema and
  // parser stay in place.
  auto schema = kubectl->LoadOpenAPISchema(config);
  if (!schema) {
    log.Error(
        errors::Wrap(schema.error(), "failed to load open api schema while handling CRD change"),
        "Failed to reload open api schema");
    return;
  }
  // A schema without a parser leaves the previous parser in use, though the document below is
  // still replaced.
  if (schema->parser) store(gvkParser, schema->parser);
  store(openAPISchema, schema->document);
}

// Handlers get the event first, even one that is then skipped, dropped or found to be of an
// earlier generation.
void clusterCache::recordEvent(const std::string& type, const json& object, uint64_t gen) {
  for (auto& h : getEventHandlers()) h(type, object);
  auto key = kube::GetResourceKey(object);
  if (type == "MODIFIED" && skipAppRequeuing(key)) return;
  bool batch;
  {
    std::shared_lock o(optionsLock);
    batch = batchEventsProcessing;
  }
  if (batch) {
    std::shared_ptr<context::Channel<eventMeta>> ch;
    {
      std::shared_lock g(lock);
      // Copying the pointer keeps the queue alive after the lock is released. Sending under the
      // lock could block the batch processor, which needs the write lock to apply what it has
      // received.
      ch = eventMetaCh;
    }
    // A closed or missing queue drops the event: the sync that closed it lists everything.
    if (ch) ch->Send(eventMeta{type, std::make_shared<json>(object), gen});
    return;
  }
  // The object is copied before locking to keep the time under the write lock short.
  auto obj = std::make_shared<json>(object);
  std::unique_lock g(lock);
  if (gen != generation) return;  // its watch was cancelled by a sync since
  processEvent(key, type, obj);
}

// Gathers events until a deadline, then applies them as one batch. Receiving an event does not
// move the deadline.
void clusterCache::processEvents(std::shared_ptr<context::Channel<eventMeta>> ch) {
  std::optional<log::StructuredLogger> logger;
  std::chrono::nanoseconds interval;
  {
    std::shared_lock o(optionsLock);
    logger = log.WithValues("functionName", "processItems");
    interval = eventProcessingInterval;
  }
  auto& l = *logger;
  l.V(1).Info("Start processing events");
  std::vector<eventMeta> pending;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto [tick, cancel] = context::WithTimeout(root_, std::chrono::duration_cast<context::Duration>(
                                                          next - std::chrono::steady_clock::now()));
    auto event = ch->Recv(tick);
    cancel();
    if (event) {
      pending.push_back(std::move(*event));
      continue;
    }
    // Tested before tick, which derives from root_ and ends with it. On this exit and the next,
    // events still pending are not applied.
    if (root_.Done()) break;
    if (!tick.Done()) break;  // the channel was closed
    if (!pending.empty()) {
      processEventsBatch(pending);
      pending.clear();
    }
    // Counted from the end of the batch: with a 100 ms interval and a batch that ends at 130 ms,
    // the next deadline is 230 ms.
    next = std::chrono::steady_clock::now() + interval;
  }
  l.V(2).Info("Event processing channel closed, finish processing");
}

// Applies the whole batch under one write lock instead of locking per event.
void clusterCache::processEventsBatch(std::vector<eventMeta>& events) {
  auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  {
    std::unique_lock g(lock);
    auto l = log.WithValues("functionName", "processEventsBatch");
    l.V(1).Info("Lock acquired (ms)", "duration", ms());
    // The generation is checked per event, since a sync may have come after queuing: with the
    // cache at 5, an event of 4 is skipped, yet still counted in the totals.
    for (auto& e : events)
      if (e.generation == generation) processEvent(kube::GetResourceKey(*e.un), e.event, e.un);
    l.V(1).Info("Processed events (ms)", "count", events.size(), "duration", ms());
  }
  // Includes the wait for the lock. The handlers run after its release, so they can use the cache
  // without deadlock.
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (auto& h : getProcessEventsHandlers())
    h(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
      static_cast<int>(events.size()));
}

// The caller must hold the write lock. Any type other than DELETED counts as an update, and
// deleting an unknown key does nothing.
void clusterCache::processEvent(const ResourceKey& key, const std::string& type,
                                const std::shared_ptr<json>& object) {
  if (type == "DELETED") {
    if (resources.contains(key)) onNodeRemoved(key);
    return;
  }
  // Stays null for a key not cached yet, which is how onNodeUpdated is told of a new resource.
  ResourcePtr old;
  if (auto it = resources.find(key); it != resources.end()) old = it->second;
  onNodeUpdated(old, newResource(*object));
}

}  // namespace vuvedu::engine::cache
