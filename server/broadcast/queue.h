// The bounded queue of one watch stream: the broadcaster offers events to it without ever
// waiting, and the stream takes them out, either by blocking (Recv) or, for a stream that holds
// no thread while idle, by being told when an event arrived (NextOrNotify).
//
//   auto queue = std::make_shared<broadcast::Queue<Event>>(1000);
//   auto unsubscribe = handler.Subscribe(queue);
//   while (auto event = queue->Recv(ctx)) Send(**event);
//   unsubscribe();
//
// A push is taken when the queue holds fewer events than its capacity plus the receivers that
// are waiting at that moment. So with capacity 0 an event is taken only while a receiver waits
// for it (blocked in Recv, or idle after NextOrNotify found nothing), and is lost otherwise.
// All members are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context/context.h"

namespace vuvedu::server::broadcast {

template <typename E>
class Queue {
 public:
  using Ptr = std::shared_ptr<const E>;

  explicit Queue(std::size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity; }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t capacity() const { return s_->capacity; }

  // Takes `event` when there is room or a receiver waits for it; false (the event dropped)
  // otherwise. Never waits. May run the notify function of NextOrNotify on this thread.
  bool TryPush(Ptr event) {
    std::function<void()> notify;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.size() >= s_->capacity + s_->waiting) return false;
      s_->items.push_back(std::move(event));
      if (s_->notify) {
        notify = std::move(s_->notify);
        s_->notify = nullptr;
        --s_->waiting;
      }
    }
    s_->cv.notify_one();
    if (notify) notify();
    return true;
  }

  // The next event, waiting for one; nullopt once `ctx` ends first.
  std::optional<Ptr> Recv(const context::Context& ctx) {
    // The wake-up may still run after this call returned: it holds the state, not the queue.
    std::weak_ptr<State> weak = s_;
    auto wake = ctx.OnDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
    std::optional<Ptr> out;
    {
      std::unique_lock lock(s_->mu);
      if (s_->items.empty()) {
        ++s_->waiting;
        s_->cv.wait(lock, [&] { return !s_->items.empty() || ctx.Done(); });
        --s_->waiting;
      }
      if (!s_->items.empty()) {
        out = std::move(s_->items.front());
        s_->items.pop_front();
      }
    }
    ctx.RemoveOnDone(wake);
    return out;
  }

  // The next event when one is queued. Otherwise nullopt, and the receiver counts as waiting
  // from now on: the next event taken calls `notify` once (on the pushing thread, outside the
  // queue's lock; it must not block), after which the receiver should call again. Only one
  // receiver may use this form at a time, and not together with Recv.
  std::optional<Ptr> NextOrNotify(std::function<void()> notify) {
    std::lock_guard lock(s_->mu);
    if (!s_->items.empty()) {
      Ptr out = std::move(s_->items.front());
      s_->items.pop_front();
      return out;
    }
    if (!s_->notify) ++s_->waiting;
    s_->notify = std::move(notify);
    return std::nullopt;
  }

  // Stops counting a receiver that used NextOrNotify as waiting; its notify function is
  // dropped without being called.
  void CancelNotify() {
    std::function<void()> dropped;
    std::lock_guard lock(s_->mu);
    if (s_->notify) {
      dropped = std::move(s_->notify);
      s_->notify = nullptr;
      --s_->waiting;
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  struct State {
    std::size_t capacity = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Ptr> items;
    std::size_t waiting = 0;  // receivers waiting for an event
    std::function<void()> notify;
  };
  std::shared_ptr<State> s_;
};

}  // namespace vuvedu::server::broadcast
