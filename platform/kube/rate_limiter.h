// A token bucket: `qps` tokens a second, at most `burst` saved up. The first `burst` requests
// go at once, later ones are spaced 1/qps apart.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

class RateLimiter {
 public:
  // qps <= 0 turns the limiter off.
  RateLimiter(double qps, int burst)
      : qps_(qps),
        burst_(std::max(burst, 1)),
        tokens_(std::max(burst, 1)),
        last_(std::chrono::steady_clock::now()) {}

  bool enabled() const { return qps_ > 0; }

  // Takes a token, waiting for one. Fails with the context's error when ctx ends first.
  errors::Status Wait(const context::Context& ctx) {
    if (qps_ <= 0) return {};
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      tokens_ = std::min<double>(
          burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
      last_ = now;
      tokens_ -= 1;  // reserve; a negative balance is the wait of this caller
      if (tokens_ < 0) {
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(-tokens_ / qps_));
      }
    }
    if (wait.count() > 0 && !ctx.WaitFor(wait)) {
      std::lock_guard lock(mu_);
      tokens_ += 1;  // give the reservation back
      return errors::Fail(*ctx.Err());
    }
    return {};
  }

 private:
  std::mutex mu_;
  double qps_;
  int burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vuvedu::kube
