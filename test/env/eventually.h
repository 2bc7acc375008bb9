// Polls a condition until it holds or a deadline passes, for tests of work done on other
// threads.
//
//   EXPECT_TRUE(testenv::Eventually([&] { return enforcer.Enforce("alice", ...); }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vuvedu::testenv {

// True as soon as `condition` holds (checked every 10 ms); false when it still does not after
// `timeout`. The default leaves a machine busy with other tests room: it bounds a wait that
// should end much sooner, not how long the work takes.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vuvedu::testenv
