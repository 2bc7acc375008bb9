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
//
// An informer of a large kind that only some callers read can run on demand instead: it starts
// the first time something needs its cache (a read through one of its listers, which then
// waits for the first list, WaitForCacheSync, or Demand), so that a process that never reads it
// never lists it:
//
//   auto apps = std::make_shared<kube::SharedIndexInformer>(kube::NewListWatch(client), 0ns);
//   kube::RunOnDemand(apps, ctx);                       // nothing is listed yet
//   auto lister = apps->MakeLister({"dovivudu.re", "applications"});
//   auto all = lister.List(ctx);                        // lists now, and waits for it
//
// A wait for the first list (a read of such a lister, WaitForFirstList) ends with the waiter's
// context, the end of the informer's run, the wait's own bound (FirstListWait::limit), or at
// once when the list failed in a way that waiting does not mend: the resource is unknown to the
// API server (NotFound, MethodNotAllowed), the caller may not list it (Forbidden, Unauthorized),
// or the request is refused as malformed (BadRequest, Invalid). Other failures (a refused
// connection, a server that does not answer, 5xx answers) are retried by the informer, and the
// wait goes on.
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

// How a wait for an informer's first list ends when the list does not come. The informer knows
// what it lists, not who reads it: the waiter's callbacks word what it waited for and where.
struct FirstListWait {
  // What is listed, for the texts this layer writes itself ("applications.dovivudu.re").
  std::string resource = "the resource";
  // The longest wait, when the waiter's context ends no sooner; zero: no bound of its own.
  std::chrono::nanoseconds limit{0};
  // Called once (from the waiting thread) when the wait has gone on for `notice_after`, or half
  // its limit when that is sooner, with the list's last failure (null while its first attempt
  // still runs). Optional.
  std::function<void(const errors::Error* last)> waiting;
  std::chrono::nanoseconds notice_after{std::chrono::seconds(3)};
  // The error of a wait that ended at its limit or at the end of the waiter's context, given the
  // list's last failure (null when none ended yet) and how long the wait lasted. Without it the
  // wait ends with "timed out waiting for the first list of <resource>: <the last failure's
  // text>".
  // When the context ended the wait, the error is given its code (Canceled, DeadlineExceeded)
  // afterwards; at the limit it is given none: the wait has already lasted as long as it may,
  // and an Unavailable answer would have a gRPC caller try again.
  std::function<errors::Error(const errors::Error* last, std::chrono::nanoseconds waited)> gave_up;
};

// Whether a list that failed with `err` would fail again however long one waits: the resource
// is unknown, the caller may not list it, or the request is refused as malformed.
bool IsFinalListFailure(const errors::Error& err);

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

  // Runs until `ctx` ends; then stops the handler threads. Call once (or RunOnDemand).
  void Run(const context::Context& ctx);
  // Starts an informer that RunOnDemand armed and that has not started yet; does nothing
  // otherwise. Returns at once: the first list comes on the informer's own thread.
  void Demand() const;
  // True once Run has begun (for an informer run on demand: once it was asked for).
  bool HasStarted() const;
  // True once the first list is in the cache.
  bool HasSynced() const;
  // Waits for the first list (starting an informer run on demand) as `how` says; fails with the
  // list's own error at once when it failed for good (IsFinalListFailure), with the error
  // `how.gave_up` words when the limit or the context ends the wait, and with
  // "<how.resource>: the informer stopped before its first list" (Unavailable) when the run
  // ends.
  errors::Status WaitForFirstList(const context::Context& ctx, const FirstListWait& how) const;
  // Waits until the handler `id` has been handed every object of the first list (a handler
  // added later: every object of the replay at its registration), starting an informer run on
  // demand. Its notifications after that are changes only. False when `ctx` ends first, or the
  // handler was removed or stopped.
  bool WaitForHandlerSync(const context::Context& ctx, int id) const;
  // True after Run has returned.
  bool IsStopped() const { return stopped_; }
  std::string LastSyncResourceVersion() const;

  // The cache itself; reads here never start an informer run on demand (its listers do).
  std::shared_ptr<Indexer> GetIndexer() const { return indexer_; }
  // Reads of the cache. For an informer run on demand each read first starts it and waits until
  // its first list is in, as WaitForFirstList with the wait given to RunOnDemand (those without
  // a context of their own then read the cache as it stands); those of an informer run with Run
  // read the cache as it stands.
  Lister MakeLister(GroupResource resource) const;

 private:
  struct Listener;
  struct Notification;
  struct State;
  friend void RunOnDemand(const std::shared_ptr<SharedIndexInformer>& informer,
                          const context::Context& ctx, FirstListWait reads);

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
  std::atomic<bool> stopped_{false};
  // Whether it started and synced, the wake-up of those waiting for the first list, and how to
  // start it on demand: shared with its listers and with waiters' context callbacks, which may
  // outlive the informer.
  std::shared_ptr<State> state_;
  mutable std::mutex mu_;  // listeners_, rv_
  std::vector<std::shared_ptr<Listener>> listeners_;
  int next_id_ = 1;
  std::string rv_;
  std::chrono::steady_clock::time_point next_resync_;

  friend bool WaitForCacheSync(const context::Context& ctx,
                               std::initializer_list<const SharedIndexInformer*> informers);
};

// Waits until every informer has synced, starting those run on demand (all of them before the
// first wait). False when `ctx` ends first.
bool WaitForCacheSync(const context::Context& ctx,
                      std::initializer_list<const SharedIndexInformer*> informers);

// Arms `informer` to run, on a thread of its own until `ctx` ends, from the first moment its
// cache is needed: a read through one of its listers, WaitForCacheSync, or Demand. Nothing is
// listed before that. Listers' reads wait for the first list as WaitForFirstList with `reads`
// (and the reader's context, for the reads that take one), and in any case no longer than the
// run. Call once, instead of Run; the informer's handlers may be added before or after.
void RunOnDemand(const std::shared_ptr<SharedIndexInformer>& informer, const context::Context& ctx,
                 FirstListWait reads = {});

}  // namespace vuvedu::kube
