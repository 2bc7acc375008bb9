#include "util/handlerpool/handlerpool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vuvedu::handlerpool {
namespace {

constexpr auto kIdleLimit = std::chrono::minutes(1);

class Pool {
 public:
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      // Each waiting thread takes one task: only more tasks than waiters need a new thread.
      if (tasks_.size() <= idle_) {
        cv_.notify_one();
        return;
      }
    }
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleLimit, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

}  // namespace

void Run(std::function<void()> task) {
  // Never destroyed: detached threads may wait on it until the process ends.
  static auto* const pool = new Pool();
  pool->Run(std::move(task));
}

}  // namespace vuvedu::handlerpool
