// The watch-event broadcaster: turns the add, update and delete notifications of one informer
// into watch events and offers each to every subscribed stream without waiting for any of
// them. A stream whose queue is full loses that event (logged); the others are not slowed.
//
//   broadcast::Handler<Application, ApplicationWatchEvent> apps(
//       [](const Application& a, std::string_view type) { return Event{type, a}; },
//       [](const Application& a) { return deeplinks::GetAppLogFields(a); });
//   informer.AddEventHandler(broadcast::InformerHandler(apps, DecodeApplication));
//
//   auto queue = std::make_shared<broadcast::Queue<ApplicationWatchEvent>>(1000);
//   auto unsubscribe = apps.Subscribe(queue, {[](const auto& e) { return e.type != "DELETED"; }});
//   ... queue->Recv(ctx) ...
//   unsubscribe();
//
// Every subscriber gets a reference to the same event record: receivers treat it as read-only.
// Subscribing and unsubscribing never wait for a delivery in progress, so a stream that has
// just unsubscribed may still get the event that was being delivered. All members are
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/informer.h"
#include "server/broadcast/queue.h"
#include "util/log/log.h"

namespace vuvedu::server::broadcast {

// The event types of watch streams.
inline constexpr char kAdded[] = "ADDED";
inline constexpr char kModified[] = "MODIFIED";
inline constexpr char kDeleted[] = "DELETED";

// Generic over the watched resource `Obj` and the event record `E`.
template <typename Obj, typename E>
class Handler {
 public:
  using EventPtr = std::shared_ptr<const E>;
  // Builds the event record of an object and an event type.
  using EventFunc = std::function<E(const Obj& object, std::string_view type)>;
  // The log fields that identify an object.
  using LogFieldsFunc = std::function<log::Fields(const Obj& object)>;
  // Whether a subscriber wants an event.
  using Filter = std::function<bool(const E& event)>;

  Handler(EventFunc event_func, LogFieldsFunc log_fields)
      : subscribers_(std::make_shared<const List>()),
        event_func_(std::move(event_func)),
        log_fields_(std::move(log_fields)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Adds a subscriber after the others. Its filters run in order on every event; the first that
  // refuses skips the subscriber. Returns the function that removes this subscriber again
  // (later calls do nothing). The queue is never closed by the broadcaster.
  std::function<void()> Subscribe(std::shared_ptr<Queue<E>> queue,
                                  std::vector<Filter> filters = {}) {
    auto sub = std::make_shared<const Subscriber>(Subscriber{std::move(queue), std::move(filters)});
    {
      std::lock_guard lock(lock_);
      auto next = std::make_shared<List>(*subscribers_);
      next->push_back(sub);
      subscribers_ = std::move(next);
    }
    std::weak_ptr<const Subscriber> weak = sub;
    return [this, weak] {
      auto target = weak.lock();
      if (!target) return;
      std::lock_guard lock(lock_);
      auto next = std::make_shared<List>();
      next->reserve(subscribers_->size());
      for (const auto& s : *subscribers_) {
        if (s != target) next->push_back(s);
      }
      subscribers_ = std::move(next);
    };
  }

  // An added object: an "ADDED" event. `initial` (the informer's first list) is not looked at.
  void OnAdd(const Obj& object, bool /*initial*/) { Notify(object, kAdded); }
  // A changed object, resyncs included: a "MODIFIED" event of the new object.
  void OnUpdate(const Obj& /*old_object*/, const Obj& object) { Notify(object, kModified); }
  // A deleted object, in its last known state: a "DELETED" event.
  void OnDelete(const Obj& object) { Notify(object, kDeleted); }

  std::size_t SubscriberCount() const { return Snapshot()->size(); }
  bool HasSubscribers() const { return !Snapshot()->empty(); }

 private:
  struct Subscriber {
    std::shared_ptr<Queue<E>> ch;
    std::vector<Filter> filters;
  };
  using List = std::vector<std::shared_ptr<const Subscriber>>;

  std::shared_ptr<const List> Snapshot() const {
    std::lock_guard lock(lock_);
    return subscribers_;
  }

  void Notify(const Obj& object, std::string_view type) {
    auto subscribers = Snapshot();
    if (subscribers->empty()) return;  // nobody to build the event for
    auto event = std::make_shared<const E>(event_func_(object, type));
    for (const auto& sub : *subscribers) {
      bool wanted = true;
      for (const auto& filter : sub->filters) {
        if (!filter(*event)) {
          wanted = false;
          break;
        }
      }
      if (!wanted) continue;
      if (!sub->ch->TryPush(event)) {
        log::WithFields(log_fields_(object)).Warn("unable to send event notification");
      }
    }
  }

  // Guards the pointer only; the lists are never changed once published.
  mutable std::mutex lock_;
  std::shared_ptr<const List> subscribers_;
  EventFunc event_func_;
  LogFieldsFunc log_fields_;
};

// The informer handler that feeds `handler`: each object is turned into an `Obj` by `decode`;
// an object that `decode` refuses (not of the handler's type) is ignored. Nothing is decoded
// while the handler has no subscribers. `handler` must outlive the registration.
template <typename Obj, typename E>
kube::ResourceEventHandler InformerHandler(
    Handler<Obj, E>& handler, std::function<std::optional<Obj>(const nlohmann::json&)> decode) {
  kube::ResourceEventHandler out;
  out.on_add = [&handler, decode](const kube::Object& object, bool initial) {
    if (!handler.HasSubscribers()) return;
    if (auto obj = decode(*object)) handler.OnAdd(*obj, initial);
  };
  out.on_update = [&handler, decode](const kube::Object& old_object, const kube::Object& object) {
    if (!handler.HasSubscribers()) return;
    auto next = decode(*object);
    if (!next) return;
    handler.OnUpdate(*next, *next);  // the old object is not looked at
    (void)old_object;
  };
  out.on_delete = [&handler, decode](const kube::Object& object) {
    if (!handler.HasSubscribers()) return;
    if (auto obj = decode(*object)) handler.OnDelete(*obj);
  };
  return out;
}

}  // namespace vuvedu::server::broadcast
