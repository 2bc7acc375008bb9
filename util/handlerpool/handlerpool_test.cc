#include "util/handlerpool/handlerpool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vuvedu::handlerpool {
namespace {

// Tasks that block do not hold up the others: each runs on a thread of its own at once.
TEST(HandlerPoolTest, EveryTaskRunsAtOnceOnAThreadOfItsOwn) {
  constexpr int kTasks = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool release = false;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kTasks; ++i) {
    handlerpool::Run([&] {
      std::unique_lock lock(mu);
      ++started;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return started == kTasks; });
  EXPECT_EQ(threads.size(), static_cast<size_t>(kTasks));
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return finished == kTasks; });
}

}  // namespace
}  // namespace vuvedu::handlerpool
