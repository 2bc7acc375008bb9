#include "server/broadcast/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vuvedu::server::broadcast {
namespace {

class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      std::thread([this] { Loop(); }).detach();
    }
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

void Post(std::function<void()> task) {
  // Made on first use and kept for the life of the process: its threads idle on a condition
  // variable when there is nothing to relay.
  static Workers* workers =
      new Workers(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  workers->Post(std::move(task));
}

}  // namespace vuvedu::server::broadcast
