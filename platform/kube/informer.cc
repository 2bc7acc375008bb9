#include "platform/kube/informer.h"

#include <random>

#include "platform/kube/status.h"
#include "util/context/channel.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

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

struct SharedIndexInformer::Notification {
  enum Kind { kAdd, kUpdate, kDelete } kind;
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
  std::mutex mu;  // thread, thread_id, finished
  std::condition_variable cv;
  std::thread thread;
  std::thread::id thread_id;
  bool finished = false;
  // Set when stopped: notifications still queued are dropped.
  std::atomic<bool> stopping{false};

  void Start() {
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
      joining = std::move(thread);
    }
    joining.join();
  }
};

SharedIndexInformer::SharedIndexInformer(ListWatch list_watch, std::chrono::nanoseconds resync,
                                         Indexers indexers)
    : list_watch_(std::move(list_watch)),
      resync_(resync),
      indexer_(std::make_shared<Indexer>(std::move(indexers))) {}

SharedIndexInformer::~SharedIndexInformer() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) l->Stop();
}

int SharedIndexInformer::AddEventHandler(ResourceEventHandler handler) {
  auto listener = std::make_shared<Listener>();
  listener->handler = std::move(handler);
  std::lock_guard lock(mu_);
  listener->id = next_id_++;
  if (synced_) {
    for (auto& obj : indexer_->List())
      listener->queue.Send({Notification::kAdd, nullptr, obj, true});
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
  if (removed) removed->Stop();
}

errors::Status SharedIndexInformer::SetTransform(TransformFunc transform) {
  if (started_) return errors::Fail("informer has already started");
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
    auto changed = transform_(object);
    if (changed) return std::make_shared<const nlohmann::json>(std::move(*changed));
  }
  return std::make_shared<const nlohmann::json>(std::move(object));
}

void SharedIndexInformer::Notify(const Notification& n) {
  std::lock_guard lock(mu_);
  for (auto& l : listeners_) l->queue.Send(n);
}

errors::Status SharedIndexInformer::ListOnce(const context::Context& ctx, bool initial) {
  ListOptions options;
  options.limit = 500;
  std::vector<Object> objects;
  std::string rv;
  while (true) {
    auto page = list_watch_.list(ctx, options);
    if (!page) return std::unexpected(page.error());
    const auto& meta = jsonread::Object(*page, "metadata");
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
  indexer_->Replace(objects);
  for (const auto& obj : objects) {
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
    std::lock_guard lock(mu_);
    rv_ = rv;
  }
  {
    std::lock_guard lock(sync_signal_->mu);
    synced_ = true;
  }
  sync_signal_->cv.notify_all();
  return {};
}

bool SharedIndexInformer::WaitSynced(const context::Context& ctx) const {
  if (synced_) return true;
  auto signal = sync_signal_;
  auto handle = ctx.OnDone([signal] {
    { std::lock_guard lock(signal->mu); }
    signal->cv.notify_all();
  });
  {
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] { return synced_.load() || ctx.Done(); });
  }
  ctx.RemoveOnDone(handle);
  return synced_;
}

void SharedIndexInformer::Resync() {
  for (const auto& obj : indexer_->List()) Notify({Notification::kUpdate, obj, obj, false});
  next_resync_ = std::chrono::steady_clock::now() + resync_;
}

bool SharedIndexInformer::WatchOnce(const context::Context& ctx) {
  static thread_local std::mt19937 rng(std::random_device{}());
  ListOptions options;
  options.resource_version = LastSyncResourceVersion();
  options.allow_watch_bookmarks = true;
  options.timeout_seconds = 300 + static_cast<int64_t>(rng() % 300);
  auto watcher = list_watch_.watch(ctx, options);
  if (!watcher) return false;  // list again (after a pause) whatever the reason
  while (!ctx.Done()) {
    std::optional<WatchEvent> event;
    if (resync_.count() > 0) {
      auto wait = next_resync_ - std::chrono::steady_clock::now();
      if (wait <= std::chrono::nanoseconds(0)) {
        Resync();
        continue;
      }
      auto [timed, cancel] =
          context::WithTimeout(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
      event = (*watcher)->ResultChan()->Recv(timed);
      cancel();
      if (!event && !ctx.Done() && !(*watcher)->ResultChan()->Closed()) continue;  // resync time
    } else {
      event = (*watcher)->Next(ctx);
    }
    if (!event) return true;  // the watch ended: watch again from the last version
    std::string rv = ResourceVersionOf(event->object);
    switch (event->type) {
      case EventType::kError: {
        return false;  // expired or broken: list again
      }
      case EventType::kBookmark:
        break;
      case EventType::kAdded:
      case EventType::kModified: {
        Object obj = Transformed(std::move(event->object));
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
    if (!rv.empty()) {
      std::lock_guard lock(mu_);
      rv_ = rv;
    }
  }
  return true;
}

void SharedIndexInformer::Run(const context::Context& ctx) {
  started_ = true;
  next_resync_ = std::chrono::steady_clock::now() + resync_;
  auto backoff = std::chrono::milliseconds(200);
  bool initial = true;
  while (!ctx.Done()) {
    if (auto st = ListOnce(ctx, initial); !st) {
      if (!ctx.WaitFor(backoff)) break;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(10000));
      continue;
    }
    initial = false;
    backoff = std::chrono::milliseconds(200);
    while (!ctx.Done() && WatchOnce(ctx)) {
    }
    if (!ctx.Done() && !ctx.WaitFor(std::chrono::milliseconds(100))) break;
  }
  stopped_ = true;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (auto& l : listeners) l->Stop();
}

bool WaitForCacheSync(const context::Context& ctx,
                      std::initializer_list<const SharedIndexInformer*> informers) {
  for (const auto* i : informers) {
    if (!i->WaitSynced(ctx)) return false;
  }
  return true;
}

}  // namespace vuvedu::kube
