/*
 * Calls the caller's attempt in a loop on the calling thread, pausing after each conflict for a
 * computed backoff plus random jitter, and hands back the attempt's own status.
 */
#include "platform/kube/retry.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/kube/status.h"

namespace vuvedu::kube {

namespace {

double Jitter() {
  // Each thread seeds its own engine once, so concurrent retries share no state and need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

std::chrono::nanoseconds BackoffStep(const Backoff& backoff, int n) {
  double wait = static_cast<double>(backoff.duration.count());
  // Multiplies n - 1 times: 10 ms with factor 5 and n = 3 gives 250 ms.
  for (int i = 1; i < n; ++i) wait *= backoff.factor;
  return std::chrono::nanoseconds(static_cast<int64_t>(wait));
}

errors::Status RetryOnConflict(const context::Context& ctx, const Backoff& backoff,
                               const std::function<errors::Status()>& attempt) {
  const int steps = std::max(backoff.steps, 1);
  for (int n = 1;; ++n) {
    errors::Status st = attempt();
    // Success is tested first because error() may only be read on a failed status.
    if (st || !IsConflict(st.error()) || n >= steps) return st;
    auto wait = BackoffStep(backoff, n);
    if (backoff.jitter > 0) {
      wait += std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(wait.count()) * backoff.jitter * Jitter()));
    }
    if (!ctx.WaitFor(wait)) return st;
  }
}

}  // namespace vuvedu::kube
