/*
 * Mirrors a resource collection into an indexer and tells handlers about each change. The run
 * lists everything, then watches from the resource version it reached, and lists again when a
 * watch cannot go on. Changes go into the cache first and then into a queue per handler, which
 * that handler's own thread drains. A state object shared with the listers records whether the run
 * has started, synced or ended, lets reads start a run on demand and wakes those waiting for the
 * first list.
 */
#include "platform/kube/informer.h"

#include <random>

#include "platform/kube/status.h"
#include "util/context/channel.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

// The options are copied before the tweak changes them, and the same tweak serves both calls, so
// list and watch can be narrowed to the same objects. It runs last and can override what the
// informer set.
ListWatch NewListWatch(ResourceClient client, std::function<void(ListOptions&)> tweak) {
  ListWatch lw;
  lw.list = [client, tweak](const context::Context& ctx, const ListOptions& options) {
    ListOptions o = options;
    if (tweak) tweak(o);
    return client.List(ctx, o);
  };
  lw.watch = [client, tweak](const context::Context& ctx, const ListOptions& options) {
    ListOptions o = options;
    if (tweak) tweak(o);
    return client.Watch(ctx, o);
  };
  return lw;
}

// Failures that end a reader's wait for the first list at once. The run does not consult this and
// keeps retrying, so a later read may still succeed.
bool IsFinalListFailure(const errors::Error& err) {
  return IsNotFound(err) || IsMethodNotSupported(err) || IsForbidden(err) || IsUnauthorized(err) ||
         IsBadRequest(err) || IsInvalid(err);
}

// Held by shared pointer by the informer, its listers and pending context callbacks, so it can
// outlive the informer.
struct SharedIndexInformer::State : ReadGate, std::enable_shared_from_this<State> {
  // start, run_ctx, reads, list_failure; with cv, the wake-up of waiters
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The flags are atomic so that reads can test them without the mutex. Whoever sets synced or
  // ended must call Wake afterwards, or waiters sleep on.
  mutable std::atomic<bool> started{false};
  std::atomic<bool> synced{false};
  // The run returned, or there was nothing left to run when it was asked for.
  mutable std::atomic<bool> ended{false};
  // Set by RunOnDemand: starts the run (false when the informer is gone), once.
  mutable std::function<bool()> start;
  // The context of a run on demand, and how its listers' reads wait; unset for an informer run
  // with Run.
  std::optional<context::Context> run_ctx;
  FirstListWait reads;
  // The last failure of the first list, until the list comes.
  std::optional<errors::Error> list_failure;

  // Taking the mutex once, even with nothing to do under it, closes a gap: a waiter that has just
  // tested its condition but not yet gone to sleep holds the mutex, so the notification cannot
  // fall in between.
  void Wake() const {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  void Demand() const {
    std::function<bool()> run;
    {
      std::lock_guard lock(mu);
      if (!start) return;
      // The function is taken out under the mutex, so of several first readers only one starts the
      // run. It is called after the mutex is released. The explicit null is needed because a
      // moved-from function has no defined content.
      run = std::move(start);
      start = nullptr;
      started = true;
    }
    if (!run()) {
      ended = true;
      Wake();
    }
  }

  void ListFailed(const errors::Error& err) {
    {
      std::lock_guard lock(mu);
      // A failure that arrives after the first list is of no use to waiters and is not kept.
      if (synced) return;
      list_failure = err;
    }
    cv.notify_all();
  }

  // Waits until the first list is in or `ctx` ends; with `until_ended`, also until the run
  // ended. Returns whether the first list is in.
  bool WaitSynced(const context::Context& ctx, bool until_ended) const {
    // The flags are tested in one place for both the quick exit and the wait, which also covers
    // wake-ups without a cause.
    auto done = [&] { return synced || ctx.Done() || (until_ended && ended); };
    if (done()) return synced;
    // The callback may run after this wait returned: it holds the state.
    auto handle = ctx.OnDone([self = shared_from_this()] { self->Wake(); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, done);
    }
    ctx.RemoveOnDone(handle);
    return synced;
  }

  // Waits in a loop that tests the outcomes in a fixed order: list present, final failure, run
  // ended, context ended, limit passed, notice due. A list that arrives together with a timeout
  // therefore counts as success.
  errors::Status WaitFirstList(const context::Context& ctx, const FirstListWait& how) const {
    if (synced) return {};
    const auto begun = context::Clock::now();
    std::optional<context::Time> limit_at;
    if (how.limit.count() > 0) limit_at = begun + how.limit;
    std::optional<context::Time> notice_at;
    if (how.waiting) {
      auto after = how.notice_after;
      // The notice comes no later than half the limit: with a limit of 10 s and a notice after 8
      // s, it is given at 5 s. Without a limit the 8 s stand.
      if (how.limit.count() > 0) after = std::min(after, how.limit / 2);
      notice_at = begun + after;
    }
    // The callback may run after this wait returned: it holds the state.
    auto handle = ctx.OnDone([self = shared_from_this()] { self->Wake(); });
    // Removes the callback on every way out. It is declared before the lock and so destroyed after
    // it, which means the mutex is already free when the callback is removed.
    struct Unregister {
      const context::Context& ctx;
      context::Context::OnDoneHandle handle;
      ~Unregister() { ctx.RemoveOnDone(handle); }
    } unregister{ctx, handle};
    // Must be called without the mutex, since it may run the caller's own function. Without a
    // code, as when the limit passes, the error keeps the code it came with.
    auto gave_up = [&](std::optional<errors::Error> last,
                       std::optional<errors::Code> code) -> errors::Error {
      const auto waited = context::Clock::now() - begun;
      errors::Error err =
          how.gave_up ? how.gave_up(last ? &*last : nullptr,
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(waited))
                      : errors::Error("timed out waiting for the first list of " + how.resource +
                                      (last ? ": " + last->message() : ""));
      return code ? err.WithCode(*code) : err;
    };
    std::unique_lock lock(mu);
    while (true) {
      if (synced) return {};
      if (list_failure && IsFinalListFailure(*list_failure)) return errors::Fail(*list_failure);
      if (ended) {
        errors::Error stopped(errors::Code::kUnavailable,
                              how.resource + ": the informer stopped before its first list");
        // The last list failure, if there was one, is kept as the cause, but the code is
        // unavailable in both cases.
        return errors::Fail(list_failure ? errors::Error::Wrap(stopped.message(), *list_failure)
                                               .WithCode(errors::Code::kUnavailable)
                                         : stopped);
      }
      if (ctx.Done()) {
        const errors::Code code = errors::Is(*ctx.Err(), context::DeadlineExceeded())
                                      ? errors::Code::kDeadlineExceeded
                                      : errors::Code::kCanceled;
        // The failure is copied while the mutex is held, because the run may replace it once the
        // mutex is released.
        auto last = list_failure;
        lock.unlock();
        return errors::Fail(gave_up(last, code));
      }
      const auto now = context::Clock::now();
      if (limit_at && now >= *limit_at) {
        auto last = list_failure;
        lock.unlock();
        return errors::Fail(gave_up(last, std::nullopt));
      }
      if (notice_at && now >= *notice_at) {
        // Cleared first, so the notice is given once per wait. The callback runs without the
        // mutex, and the loop then starts over because anything may have changed meanwhile.
        notice_at.reset();
        auto last = list_failure;
        lock.unlock();
        how.waiting(last ? &*last : nullptr);
        lock.lock();
        continue;
      }
      // Sleeps until the nearer of the limit and the notice, or without a deadline when neither is
      // set; a change of state wakes it sooner.
      std::optional<context::Time> until = limit_at;
      if (notice_at && (!until || *notice_at < *until)) until = notice_at;
      if (until) {
        cv.wait_until(lock, *until);
      } else {
        cv.wait(lock);
      }
    }
  }

  errors::Status BeforeRead(const context::Context& ctx) const override {
    if (synced) return {};
    FirstListWait how;
    {
      std::lock_guard lock(mu);
      if (!run_ctx) return {};  // run with Run: the cache is read as it stands
      // The settings are copied so that the mutex is free again before Demand, which locks it
      // itself.
      how = reads;
    }
    Demand();
    return WaitFirstList(ctx, how);
  }

  bool Started() const override { return started; }
};

// One queued message to a handler. The old object is set only for updates, and the initial flag is
// true only for adds from the first list or a replay.
struct SharedIndexInformer::Notification {
  // kSynced: the handler has been handed every object of the first list (or of the replay).
  enum Kind { kAdd, kUpdate, kDelete, kSynced } kind;
  Object old_object;
  Object object;
  bool initial = false;
};

// One handler with its own queue and thread, so a slow handler delays only itself. The thread
// holds the listener, so a listener removed from inside its own handler lives until that
// handler returns.
struct SharedIndexInformer::Listener : std::enable_shared_from_this<Listener> {
  int id = 0;
  ResourceEventHandler handler;
  context::Channel<Notification> queue;
  std::mutex mu;  // thread, thread_id, finished, synced
  std::condition_variable cv;
  std::thread thread;
  std::thread::id thread_id;
  bool finished = false;
  bool synced = false;
  // Set when stopped: notifications still queued are dropped.
  std::atomic<bool> stopping{false};

  void Start() {
    // Held until the id is stored. A handler that removes itself at once has to take the same
    // mutex in Stop and so finds its own id there.
    std::lock_guard lock(mu);
    thread = std::thread([self = shared_from_this()] { self->Loop(); });
    thread_id = thread.get_id();
  }

  void Loop() {
    while (auto n = queue.Recv()) {
      if (stopping) break;
      switch (n->kind) {
        case Notification::kAdd:
          if (handler.on_add) handler.on_add(n->object, n->initial);
          break;
        case Notification::kUpdate:
          if (handler.on_update) handler.on_update(n->old_object, n->object);
          break;
        case Notification::kDelete:
          if (handler.on_delete) handler.on_delete(n->object);
          break;
        // The mark travels through the queue behind the objects, so it is reached only after the
        // handler has returned from each of them.
        case Notification::kSynced: {
          std::lock_guard lock(mu);
          synced = true;
          cv.notify_all();
          break;
        }
      }
    }
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }

  // Ends the handler thread after the notification it is handling (those still queued are
  // dropped), and waits for it. Several
  // threads may stop one listener at once (a removal racing the informer's end): one joins,
  // the others wait for the thread to finish. From the handler's own thread nothing can wait
  // for it, so the thread is let go and ends when the handler returns.
  void Stop() {
    // Set before the queue is closed, so that the loop, when it wakes, drops what is left and does
    // not work through it.
    stopping = true;
    queue.Close();
    std::thread joining;
    {
      std::unique_lock lock(mu);
      if (std::this_thread::get_id() == thread_id) {
        if (thread.joinable()) thread.detach();
        return;
      }
      if (!thread.joinable()) {
        cv.wait(lock, [this] { return finished; });
        return;
      }
      // Moving the thread out under the mutex makes this caller the only one to join. The join
      // itself needs the mutex free, because the loop takes it to mark itself finished.
      joining = std::move(thread);
    }
    joining.join();
  }
};

SharedIndexInformer::SharedIndexInformer(ListWatch list_watch, std::chrono::nanoseconds resync,
                                         Indexers indexers)
    : list_watch_(std::move(list_watch)),
      resync_(resync),
      indexer_(std::make_shared<Indexer>(std::move(indexers))),
      state_(std::make_shared<State>()) {}

SharedIndexInformer::~SharedIndexInformer() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but the listeners are stopped outside it: a handler still
    // at work may call back into the informer and need that lock.
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) l->Stop();
}

int SharedIndexInformer::AddEventHandler(ResourceEventHandler handler) {
  auto listener = std::make_shared<Listener>();
  listener->handler = std::move(handler);
  std::lock_guard lock(mu_);
  listener->id = next_id_++;
  // With the first list already in, the cache is replayed as initial adds followed by the mark.
  // The lock keeps notifications from being queued between the replay and the registration.
  if (state_->synced) {
    for (auto& obj : indexer_->List())
      listener->queue.Send({Notification::kAdd, nullptr, obj, true});
    listener->queue.Send({Notification::kSynced});
  }
  listener->Start();
  listeners_.push_back(listener);
  return listener->id;
}

void SharedIndexInformer::RemoveEventHandler(int id) {
  std::shared_ptr<Listener> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->id == id) {
        removed = *it;
        listeners_.erase(it);
        break;
      }
    }
  }
  // Stopped after the lock is released, since this may wait for a running handler. An unknown id
  // does nothing.
  if (removed) removed->Stop();
}

errors::Status SharedIndexInformer::SetTransform(TransformFunc transform) {
  // The run reads the transform without a lock, so it may be set only before the run starts.
  if (state_->started) return errors::Fail("informer has already started");
  transform_ = std::move(transform);
  return {};
}

errors::Status SharedIndexInformer::AddIndexers(const Indexers& indexers) {
  return indexer_->AddIndexers(indexers);
}

std::string SharedIndexInformer::LastSyncResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

Object SharedIndexInformer::Transformed(nlohmann::json object) {
  if (transform_) {
    // If the transform fails, the object is cached as it came and is not lost.
    auto changed = transform_(object);
    if (changed) return std::make_shared<const nlohmann::json>(std::move(*changed));
  }
  return std::make_shared<const nlohmann::json>(std::move(object));
}

void SharedIndexInformer::Notify(const Notification& n) {
  // One lock covers the whole round, so handlers added or removed meanwhile see all of it or none.
  std::lock_guard lock(mu_);
  for (auto& l : listeners_) l->queue.Send(n);
}

// Collects the pages before touching the cache, so a failure on a later page leaves the old
// content in place. What was cached before is then compared with the new list to find out what to
// report.
errors::Status SharedIndexInformer::ListOnce(const context::Context& ctx, bool initial) {
  ListOptions options;
  options.limit = 500;
  std::vector<Object> objects;
  std::string rv;
  while (true) {
    auto page = list_watch_.list(ctx, options);
    if (!page) return std::unexpected(page.error());
    const auto& meta = jsonread::Object(*page, "metadata");
    // Each page overwrites this, so the version of the last page is the one kept for the watch.
    rv = jsonread::String(meta, "resourceVersion");
    options.continue_token = jsonread::String(meta, "continue");
    if (auto items = page->find("items"); items != page->end() && items->is_array()) {
      for (auto& item : *items)
        if (item.is_object()) objects.push_back(Transformed(std::move(item)));
    }
    if (options.continue_token.empty()) break;
  }
  std::map<std::string, Object> before;
  for (auto& obj : indexer_->List()) before.emplace(MetaNamespaceKey(*obj), std::move(obj));
  // The vector is passed as a copy because the loop below still needs it; the copy shares the
  // objects.
  indexer_->Replace(objects);
  for (const auto& obj : objects) {
    // With a and b cached and b and c listed, b is reported as an update and c as an add. Erasing
    // b leaves a, which is reported as deleted with its last known content. Updates are sent for
    // unchanged objects too.
    auto it = before.find(MetaNamespaceKey(*obj));
    if (it == before.end()) {
      Notify({Notification::kAdd, nullptr, obj, initial});
    } else {
      Notify({Notification::kUpdate, it->second, obj, false});
      before.erase(it);
    }
  }
  for (const auto& [key, obj] : before) Notify({Notification::kDelete, nullptr, obj, false});
  {
    // Under the handlers' lock, so that a handler added meanwhile gets either this list's
    // notifications and the mark after them or the replay and its own mark, never both.
    std::lock_guard lock(mu_);
    rv_ = rv;
    if (initial) {
      for (auto& l : listeners_) l->queue.Send({Notification::kSynced});
    }
    state_->synced = true;
  }
  state_->Wake();
  return {};
}

bool SharedIndexInformer::WaitForHandlerSync(const context::Context& ctx, int id) const {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) {
      if (l->id == id) listener = l;
    }
  }
  if (!listener) return false;
  // The mark cannot come before a run has started, so a run on demand is started first.
  Demand();
  auto handle = ctx.OnDone([listener] {
    { std::lock_guard lock(listener->mu); }
    listener->cv.notify_all();
  });
  bool synced = false;
  {
    std::unique_lock lock(listener->mu);
    // A stopped listener may never reach its mark, so its end also ends the wait, and the result
    // is then false unless the mark had come before.
    listener->cv.wait(lock, [&] { return listener->synced || listener->finished || ctx.Done(); });
    synced = listener->synced;
  }
  ctx.RemoveOnDone(handle);
  return synced;
}

bool SharedIndexInformer::WaitSynced(const context::Context& ctx) const {
  // Only the first list or the context ends this wait, not the end of the run. It does not start a
  // run on demand either; callers do that first.
  return state_->WaitSynced(ctx, false);
}

errors::Status SharedIndexInformer::WaitForFirstList(const context::Context& ctx,
                                                     const FirstListWait& how) const {
  Demand();
  return state_->WaitFirstList(ctx, how);
}

void SharedIndexInformer::Demand() const { state_->Demand(); }

bool SharedIndexInformer::HasStarted() const { return state_->started; }

bool SharedIndexInformer::HasSynced() const { return state_->synced; }

Lister SharedIndexInformer::MakeLister(GroupResource resource) const {
  // The state doubles as the lister's gate. The lister keeps the cache and the state alive, but
  // not the informer.
  return Lister(indexer_, std::move(resource), state_);
}

// Repeats the cache as updates whose old and new object are the same pointer, which lets a handler
// tell them from real changes. The next round is counted from now, so a late one does not cause a
// burst.
void SharedIndexInformer::Resync() {
  for (const auto& obj : indexer_->List()) Notify({Notification::kUpdate, obj, obj, false});
  next_resync_ = std::chrono::steady_clock::now() + resync_;
}

// Follows one watch. True means that watching can resume from the stored version, false that a new
// list is needed.
bool SharedIndexInformer::WatchOnce(const context::Context& ctx) {
  static thread_local std::mt19937 rng(std::random_device{}());
  ListOptions options;
  options.resource_version = LastSyncResourceVersion();
  options.allow_watch_bookmarks = true;
  // Gives 300 to 599 seconds: a draw of 1234567 leaves 67 and so asks for 367. Watches begun
  // together thus tend to end at different times.
  options.timeout_seconds = 300 + static_cast<int64_t>(rng() % 300);
  auto watcher = list_watch_.watch(ctx, options);
  if (!watcher) return false;  // list again (after a pause) whatever the reason
  while (!ctx.Done()) {
    std::optional<WatchEvent> event;
    if (resync_.count() > 0) {
      // The wait for an event is cut at the next resync time; when that has passed, the resync
      // runs first and the wait is worked out again.
      auto wait = next_resync_ - std::chrono::steady_clock::now();
      if (wait <= std::chrono::nanoseconds(0)) {
        Resync();
        continue;
      }
      auto [timed, cancel] =
          context::WithTimeout(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
      event = (*watcher)->ResultChan()->Recv(timed);
      cancel();
      // No event can mean that the context ended, the channel closed or the time ran out. Only the
      // last one goes round again, to the resync.
      if (!event && !ctx.Done() && !(*watcher)->ResultChan()->Closed()) continue;  // resync time
    } else {
      event = (*watcher)->Next(ctx);
    }
    if (!event) return true;  // the watch ended: watch again from the last version
    // Read now, because the cases below move the object out of the event.
    std::string rv = ResourceVersionOf(event->object);
    switch (event->type) {
      case EventType::kError: {
        return false;  // expired or broken: list again
      }
      // A bookmark carries no change and only moves the stored version forward.
      case EventType::kBookmark:
        break;
      case EventType::kAdded:
      case EventType::kModified: {
        Object obj = Transformed(std::move(event->object));
        // The cache, not the event type, decides what is reported: a modified object that was not
        // cached is an add for the handlers, and an added one that was cached is an update.
        Object old = indexer_->GetByKey(MetaNamespaceKey(*obj));
        indexer_->Update(obj);
        if (old) {
          Notify({Notification::kUpdate, old, obj, false});
        } else {
          Notify({Notification::kAdd, nullptr, obj, false});
        }
        break;
      }
      case EventType::kDeleted: {
        Object obj = Transformed(std::move(event->object));
        indexer_->Delete(MetaNamespaceKey(*obj));
        Notify({Notification::kDelete, nullptr, obj, false});
        break;
      }
    }
    // Stored only after the cache has taken the change, so a new watch does not skip it. An event
    // without a version leaves the last one in place.
    if (!rv.empty()) {
      std::lock_guard lock(mu_);
      rv_ = rv;
    }
  }
  return true;
}

// Blocks until the context ends, alternating between a list and the watches that follow it, and
// then stops the handlers.
void SharedIndexInformer::Run(const context::Context& ctx) {
  state_->started = true;
  next_resync_ = std::chrono::steady_clock::now() + resync_;
  auto backoff = std::chrono::milliseconds(200);
  bool initial = true;
  while (!ctx.Done()) {
    if (auto st = ListOnce(ctx, initial); !st) {
      if (ctx.Done()) break;
      if (initial) state_->ListFailed(st.error());
      if (!ctx.WaitFor(backoff)) break;
      // Pauses double from 200 ms through 400, 800, 1600, 3200 and 6400 to the cap of 10000; a
      // successful list resets them.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(10000));
      continue;
    }
    initial = false;
    backoff = std::chrono::milliseconds(200);
    while (!ctx.Done() && WatchOnce(ctx)) {
    }
    // A short pause keeps watches that fail at once from turning into a tight loop of lists.
    if (!ctx.Done() && !ctx.WaitFor(std::chrono::milliseconds(100))) break;
  }
  stopped_ = true;
  state_->ended = true;
  state_->Wake();
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    // Copied, not taken out: the stopped listeners stay registered, so a wait for a handler's sync
    // still finds its listener and sees that it has finished.
    listeners = listeners_;
  }
  for (auto& l : listeners) l->Stop();
}

bool WaitForCacheSync(const context::Context& ctx,
                      std::initializer_list<const SharedIndexInformer*> informers) {
  // Every run is started before the first wait, so the lists load side by side and the total wait
  // is about that of the slowest.
  for (const auto* i : informers) i->Demand();
  for (const auto* i : informers) {
    if (!i->WaitSynced(ctx)) return false;
  }
  return true;
}

// Only records how to run; the thread starts with the first demand. Until this is called, listers
// read the cache without waiting.
void RunOnDemand(const std::shared_ptr<SharedIndexInformer>& informer, const context::Context& ctx,
                 FirstListWait reads) {
  SharedIndexInformer::State& state = *informer->state_;
  std::lock_guard lock(state.mu);
  state.run_ctx = ctx;
  state.reads = std::move(reads);
  // The state belongs to the informer, so a strong pointer here would make a cycle that is never
  // freed. Once started, the detached thread holds the informer itself until the run returns.
  state.start = [weak = std::weak_ptr<SharedIndexInformer>(informer), ctx] {
    auto self = weak.lock();
    if (!self) return false;
    std::thread([self = std::move(self), ctx] { self->Run(ctx); }).detach();
    return true;
  };
}

}  // namespace vuvedu::kube
