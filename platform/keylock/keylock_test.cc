#include "platform/keylock/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vuvedu::keylock {
namespace {

using namespace std::chrono_literals;

TEST(KeyLock, ReadersShareAKeyAndWritersWaitForThem) {
  KeyLock locks;
  auto first = std::make_unique<KeyLock::Guard>(locks.RLock("default"));
  // A second reader of the same key and a writer of another key go through at once.
  { auto second = locks.RLock("default"); }
  { auto other = locks.Lock("team"); }

  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    auto guard = locks.Lock("default");
    written = true;
  });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(written);
  first.reset();
  writer.get();
  EXPECT_TRUE(written);
  // Nothing holds a lock any more: no entry is left behind.
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyLock, AWriterExcludesReadersOfItsKeyOnly) {
  KeyLock locks;
  auto writing = std::make_unique<KeyLock::Guard>(locks.Lock("default"));
  auto reader = std::async(std::launch::async, [&] { auto guard = locks.RLock("default"); });
  { auto other = locks.RLock("team"); }
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  writing.reset();
  reader.get();
}

// Many threads over few keys: writers of a key never overlap with anyone of that key.
TEST(KeyLock, ConcurrentHoldersOfOneKeyRespectTheWriteSide) {
  KeyLock locks;
  const char* keys[] = {"a", "b", "c"};
  std::atomic<int> inside[3] = {0, 0, 0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int k = (t + i) % 3;
        if ((t + i) % 4 == 0) {
          auto guard = locks.Lock(keys[k]);
          if (inside[k].fetch_add(1000) != 0) overlap = true;
          std::this_thread::yield();
          inside[k].fetch_sub(1000);
        } else {
          auto guard = locks.RLock(keys[k]);
          if (inside[k].fetch_add(1) >= 1000) overlap = true;
          std::this_thread::yield();
          inside[k].fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace vuvedu::keylock
