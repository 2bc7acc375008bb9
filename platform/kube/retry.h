// Retrying a read-change-write of a Kubernetes object whose write lost a race: the attempt runs
// again (reading the object afresh) when it fails with a conflict, after a growing wait.
//
//   auto st = kube::RetryOnConflict(ctx, kube::kDefaultBackoff, [&]() -> errors::Status {
//     auto current = client.Get(ctx, name);              // read afresh on every attempt
//     if (!current) return std::unexpected(current.error());
//     Change(*current);
//     auto written = client.Update(ctx, *current);       // a conflict starts the next attempt
//     if (!written) return std::unexpected(written.error());
//     return {};
//   });
//
// Nothing is held between attempts: an attempt that takes a lock releases it before it returns,
// so the waits hold nothing.
#pragma once

#include <chrono>
#include <functional>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

// The waits between attempts: `duration` before the second, multiplied by `factor` for each
// later one, each lengthened by a random part of up to `jitter` times itself (no cap). `steps`
// is the number of attempts.
struct Backoff {
  std::chrono::nanoseconds duration;
  double factor = 1.0;
  double jitter = 0.0;
  int steps = 1;
};

// Four attempts, waiting 10 ms, 50 ms and 250 ms between them (plus up to 10 % each).
inline constexpr Backoff kDefaultBackoff{std::chrono::milliseconds(10), 5.0, 0.1, 4};

// Runs `attempt` until it succeeds or fails with anything but a conflict (kube::IsConflict),
// at most `backoff.steps` times (at least once), and answers its last result: after the last
// conflicting attempt, that conflict. When `ctx` ends during a wait the last conflict is
// answered at once.
errors::Status RetryOnConflict(const context::Context& ctx, const Backoff& backoff,
                               const std::function<errors::Status()>& attempt);

// The wait before attempt `n` (n >= 1: the wait after the first attempt is n = 1), jitter not
// included.
std::chrono::nanoseconds BackoffStep(const Backoff& backoff, int n);

}  // namespace vuvedu::kube
