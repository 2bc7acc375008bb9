// Cancellation and deadlines for blocking work.
//
// A `Context` is a cheap, copyable handle to a cancellation scope. Every blocking wait in the
// program takes one, so that time-outs and an interrupt end the wait instead of the process.
// Contexts form a tree: cancelling a parent cancels all its children; a child's own cancel
// function or deadline never affects the parent.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(30));
//   while (!Ready()) {
//     if (!ctx.WaitFor(std::chrono::seconds(3))) return errors::Fail(*ctx.Err());
//   }
//   cancel();  // releases the timer early; calling it again does nothing
//
// All members are safe to call from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/errors/errors.h"

namespace vuvedu::context {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Cancels the context it was returned with (and its children). Idempotent, thread-safe, and
// safe to call after the context has ended by other means.
using CancelFunc = std::function<void()>;

// The error of a context ended by a cancel function or a parent's cancellation:
// "context canceled", gRPC code Canceled. Compare with errors::Is.
const errors::Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded", gRPC code
// DeadlineExceeded. Compare with errors::Is.
const errors::Error& DeadlineExceeded();

namespace internal {
struct State;
}

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // True once the context has been cancelled or its deadline has passed.
  bool Done() const;

  // Why the context ended (Canceled() or DeadlineExceeded(), possibly the parent's reason),
  // or nullopt while it is still live.
  std::optional<errors::Error> Err() const;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Time> Deadline() const;

  // Sleeps for `duration`. Returns true when the full duration passed, false as soon as the
  // context ends (at once when it has already ended).
  bool WaitFor(Duration duration) const;

  // Sleeps until `time`; same return as WaitFor.
  bool WaitUntil(Time time) const;

  // Blocks until the context ends. On the background context this never returns.
  void Wait() const;

  // Registers `callback` to run once when the context ends, on the thread that ends it (the
  // canceller, the deadline timer or the interrupt watcher). When the context has already
  // ended the callback runs at once on the calling thread. The callback must not block.
  // Returns a handle for RemoveOnDone; on the background context the callback is dropped.
  using OnDoneHandle = std::uint64_t;
  OnDoneHandle OnDone(std::function<void()> callback) const;

  // Unregisters a callback. Returns true when it was removed before it ran, false when it
  // has run, is running or was never registered.
  bool RemoveOnDone(OnDoneHandle handle) const;

  // The value stored under `key` by WithValue on this context or an ancestor, or an empty
  // std::any. Use std::any_cast to read it.
  std::any Value(const std::string& key) const;

 private:
  explicit Context(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::State> state_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  friend Context InterruptContext();
};

// The root of every context tree.
inline Context Background() { return Context(); }

// A child that ends when `cancel` is called or when the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends at `deadline` (with DeadlineExceeded). A deadline later than the
// parent's changes nothing; a deadline already past gives a context that is already done.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);

// WithDeadline(parent, now + timeout), the sum saturating at the clock's last instant.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child that carries `value` under `key` and otherwise behaves as its parent.
Context WithValue(const Context& parent, std::string key, std::any value);

// A process-wide context cancelled by the first SIGINT (Ctrl-C). The first call installs the
// handler; after the first interrupt the default action is restored, so a second Ctrl-C ends
// the process as usual. Every call returns the same context.
Context InterruptContext();

// The interrupt context when InterruptContext has been called in this process, else none:
// for waits that must end on Ctrl-C once the command handles it, without installing the
// handler themselves.
std::optional<Context> InstalledInterruptContext();

}  // namespace vuvedu::context
