// A channel passes values between threads in order.
//
//   auto events = std::make_shared<context::Channel<Event>>();   // unbounded
//   std::jthread producer([events] { events->Send(Event{...}); events->Close(); });
//   while (auto event = events->Recv(ctx)) Handle(*event);
//   if (auto err = ctx.Err()) return errors::Fail(*err);
//
// A channel with a capacity blocks senders while it is full; capacity 0 means unbounded (it
// never blocks a sender). After Close, sends fail and receivers drain what is left, then get
// nullopt. A channel is shared by reference (typically through a shared_ptr); it is neither
// copyable nor movable. All members are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context/context.h"

namespace vuvedu::context {

template <typename T>
class Channel {
 public:
  // `capacity` 0: unbounded.
  explicit Channel(std::size_t capacity = 0) : inner_(std::make_shared<Inner>()) {
    inner_->capacity = capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting for room while the channel is full. Returns false (dropping the
  // value) when the channel is closed.
  bool Send(T value) { return Send(Context(), std::move(value)); }

  // As Send, but also gives up (returning false) when `ctx` ends while waiting for room.
  bool Send(const Context& ctx, T value) {
    Waker waker(inner_, ctx);  // registered before locking: a done context calls back at once
    std::unique_lock lock(inner_->mu);
    inner_->cv.wait(lock, [&] {
      return inner_->closed || inner_->capacity == 0 || inner_->queue.size() < inner_->capacity ||
             ctx.Done();
    });
    if (inner_->closed || (inner_->capacity != 0 && inner_->queue.size() >= inner_->capacity)) {
      return false;
    }
    inner_->queue.push_back(std::move(value));
    inner_->cv.notify_all();
    return true;
  }

  // Queues `value` only when there is room at once. Returns false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(inner_->mu);
    if (inner_->closed || (inner_->capacity != 0 && inner_->queue.size() >= inner_->capacity)) {
      return false;
    }
    inner_->queue.push_back(std::move(value));
    inner_->cv.notify_all();
    return true;
  }

  // The next value, waiting for one. nullopt when the channel is closed and drained.
  std::optional<T> Recv() { return Recv(Context()); }

  // The next value, waiting for one. nullopt when the channel is closed and drained or when
  // `ctx` ends first (check ctx.Err() to tell them apart). Values queued before `ctx` ended
  // are still returned.
  std::optional<T> Recv(const Context& ctx) {
    Waker waker(inner_, ctx);
    std::unique_lock lock(inner_->mu);
    inner_->cv.wait(lock, [&] { return !inner_->queue.empty() || inner_->closed || ctx.Done(); });
    return PopLocked();
  }

  // The next value if one is queued now, else nullopt.
  std::optional<T> TryRecv() {
    std::lock_guard lock(inner_->mu);
    return PopLocked();
  }

  // Closes the channel: later sends fail, blocked senders and receivers wake up. Idempotent.
  void Close() {
    std::lock_guard lock(inner_->mu);
    inner_->closed = true;
    inner_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(inner_->mu);
    return inner_->closed;
  }

  // The number of queued values.
  std::size_t Size() const {
    std::lock_guard lock(inner_->mu);
    return inner_->queue.size();
  }

 private:
  struct Inner {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t capacity = 0;
    bool closed = false;
  };

  // Wakes the waiters of `inner` when `ctx` ends, for as long as it lives. It holds the inner
  // state by shared_ptr so that a callback still running after removal touches live memory.
  class Waker {
   public:
    Waker(const std::shared_ptr<Inner>& inner, const Context& ctx) : ctx_(ctx) {
      std::weak_ptr<Inner> weak = inner;
      handle_ = ctx_.OnDone([weak] {
        if (auto strong = weak.lock()) {
          std::lock_guard lock(strong->mu);
          strong->cv.notify_all();
        }
      });
    }
    ~Waker() { ctx_.RemoveOnDone(handle_); }

   private:
    Context ctx_;
    Context::OnDoneHandle handle_ = 0;
  };

  std::optional<T> PopLocked() {
    if (inner_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(inner_->queue.front()));
    inner_->queue.pop_front();
    inner_->cv.notify_all();
    return value;
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace vuvedu::context
