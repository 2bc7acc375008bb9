// Fixed-interval retries.
//
// The `Poller` repeats a step at a fixed interval until it succeeds or a time-out passes. Every
// wait of the instance commands runs through it: a resource that is not ready yet, a client
// that cannot be built yet. Checks run at once and then every interval. Between checks the
// poller sleeps on its context (the process's interrupt context by default), so Ctrl-C ends a
// wait at once with that context's error ("context canceled") instead of letting it run on:
//
//   auto poller = kubeclient::NewPoller();
//   auto value = poller->PollImmediateWithGetter(3s, 300s, [&]() -> kubeclient::GetterResult {
//     if (auto err = TryOnce()) return {std::any(), *err};
//     return {std::any(42), std::nullopt};
//   });
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kubeclient {

using Duration = std::chrono::nanoseconds;

// Done (true), not yet (false), or an error that ends the poll.
using ConditionFunc = std::function<errors::Result<bool>(const context::Context&)>;

// A step's value and error; both may be present.
struct GetterResult {
  std::any value;
  std::optional<errors::Error> error;
};
using GetterFunc = std::function<GetterResult()>;

// The wait's own error when the time-out passes: "timed out waiting for the condition".
const errors::Error& ErrWaitTimeout();

class Poller {
 public:
  virtual ~Poller() = default;

  // Checks `condition` at once and then every `interval` until it is done (none), returns an
  // error (that error) or `timeout` passes (ErrWaitTimeout).
  virtual errors::Status PollImmediate(Duration interval, Duration timeout,
                                       const ConditionFunc& condition) = 0;
  // The same without a time-out.
  virtual errors::Status PollImmediateInfinite(Duration interval,
                                               const ConditionFunc& condition) = 0;
  // The getter's value must be a bool meaning "keep waiting": false without error is done;
  // false with an error is retried; true without error is retried; true with an error stops
  // the poll with that error. A value that is no bool stops it with "invalid return type from
  // getterFunc: expected bool, got %T".
  virtual errors::Status PollImmediateInfiniteWithGetter(Duration interval,
                                                         const GetterFunc& getter) = 0;
  // Calls `getter` until it returns no error; its value is the result. Errors are logged at
  // verbosity 6 with ", retrying". On failure the getter's last error is returned if there was
  // one, else the wait's own error.
  virtual errors::Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                           const GetterFunc& getter) = 0;
};

// A poller that sleeps on the process's interrupt context.
std::shared_ptr<Poller> NewPoller();
// A poller that sleeps on `ctx` (its end stops every poll with ctx's error).
std::shared_ptr<Poller> NewPollerWithContext(context::Context ctx);

}  // namespace vuvedu::kubeclient
