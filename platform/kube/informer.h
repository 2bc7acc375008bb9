// Informers: a local cache of one resource kept current by list-then-watch, with handlers.
//
//   auto secrets = client->Resource(kube::kSecrets).Namespace(ns);
//   kube::SharedIndexInformer informer(kube::NewListWatch(secrets), std::chrono::minutes(3),
//                                      {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
//   informer.AddEventHandler({.on_add = [](const kube::Object& o, bool initial) { ... }});
//   std::jthread runner([&] { informer.Run(ctx); });       // until ctx ends
//   if (!kube::WaitForCacheSync(ctx, {&informer})) ...     // the first list is in the cache
//   auto secret = informer.Lister({"", "secrets"}).Namespace(ns).Get("name");
//
// The informer lists (in pages), then watches from the list's resource version; after a watch
// ends it watches again from the last version seen, and after an expired version (410) or a
// failed watch it lists again. Every `resync` period each handler gets an update (old == new)
// for every cached object. Each handler runs on a thread of its own, in event order; a handler
// added after the start first gets an add for every cached object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/dynamic.h"
#include "platform/kube/indexer.h"
#include "util/context/context.h"

namespace vuvedu::kube {

struct ResourceEventHandler {
  // `initial` is true for the objects of the first list (and for the replay to a late handler).
  std::function<void(const Object& object, bool initial)> on_add;
  std::function<void(const Object& old_object, const Object& new_object)> on_update;
  std::function<void(const Object& object)> on_delete;
};

// How the informer lists and watches.
struct ListWatch {
  std::function<errors::Result<nlohmann::json>(const context::Context&, const ListOptions&)> list;
  std::function<errors::Result<std::unique_ptr<Watcher>>(const context::Context&,
                                                         const ListOptions&)>
      watch;
};

// A ListWatch over a resource client; `tweak` adjusts every list and watch (selectors).
ListWatch NewListWatch(ResourceClient client, std::function<void(ListOptions&)> tweak = nullptr);

// Changes each object before it enters the cache. An error keeps the object unchanged.
using TransformFunc = std::function<errors::Result<nlohmann::json>(nlohmann::json)>;

class SharedIndexInformer {
 public:
  // `resync` 0 turns periodic resync off.
  SharedIndexInformer(ListWatch list_watch, std::chrono::nanoseconds resync,
                      Indexers indexers = {});
  ~SharedIndexInformer();

  // Registers a handler; returns an id for RemoveEventHandler.
  int AddEventHandler(ResourceEventHandler handler);
  // Removes a handler and waits until it has finished the notification it is handling. A
  // handler may remove itself: the call then returns at once and the handler gets nothing
  // more once it returns. Safe to call while the informer stops.
  void RemoveEventHandler(int id);
  // Fails once the informer has started ("informer has already started").
  errors::Status SetTransform(TransformFunc transform);
  errors::Status AddIndexers(const Indexers& indexers);

  // Runs until `ctx` ends; then stops the handler threads. Call once.
  void Run(const context::Context& ctx);
  // True once the first list is in the cache.
  bool HasSynced() const { return synced_; }
  // True after Run has returned.
  bool IsStopped() const { return stopped_; }
  std::string LastSyncResourceVersion() const;

  std::shared_ptr<Indexer> GetIndexer() const { return indexer_; }
  Lister MakeLister(GroupResource resource) const { return Lister(indexer_, std::move(resource)); }

 private:
  struct Listener;
  struct Notification;

  errors::Status ListOnce(const context::Context& ctx, bool initial);
  // Returns false when the caller should list again.
  bool WatchOnce(const context::Context& ctx);
  Object Transformed(nlohmann::json object);
  void Notify(const Notification& n);
  void Resync();
  bool WaitSynced(const context::Context& ctx) const;

  ListWatch list_watch_;
  std::chrono::nanoseconds resync_;
  std::shared_ptr<Indexer> indexer_;
  TransformFunc transform_;
  std::atomic<bool> started_{false};
  std::atomic<bool> synced_{false};
  std::atomic<bool> stopped_{false};
  // Wakes WaitForCacheSync when the first list is in; shared so that a waiter's context
  // callback never outlives it.
  struct SyncSignal {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<SyncSignal> sync_signal_ = std::make_shared<SyncSignal>();
  mutable std::mutex mu_;  // listeners_, rv_
  std::vector<std::shared_ptr<Listener>> listeners_;
  int next_id_ = 1;
  std::string rv_;
  std::chrono::steady_clock::time_point next_resync_;

  friend bool WaitForCacheSync(const context::Context& ctx,
                               std::initializer_list<const SharedIndexInformer*> informers);
};

// Waits until every informer has synced. False when `ctx` ends first.
bool WaitForCacheSync(const context::Context& ctx,
                      std::initializer_list<const SharedIndexInformer*> informers);

}  // namespace vuvedu::kube
