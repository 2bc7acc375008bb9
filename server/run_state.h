// What a server's destructor waits for: a Run in progress, its serving tasks and the steps of
// its shutdown.
// Internal to server/.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vuvedu::server {

struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // Run calls, serving tasks and shutdown steps under way

  void Begin() {
    std::lock_guard lock(mu);
    ++running;
  }
  void End() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return running == 0; });
  }
};

}  // namespace vuvedu::server
