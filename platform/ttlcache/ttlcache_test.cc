/*
 * Exercises the cache in real time, sleeping past lifetimes and purge intervals. Get shows whether
 * an entry is still live and Size whether it still occupies memory, which is how expiry is told
 * apart from purging.
 */
#include "platform/ttlcache/ttlcache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vuvedu::platform::ttlcache {
namespace {

using std::chrono::milliseconds;

TEST(TTLCacheTest, LifetimesAndDefaults) {
  Cache<int> cache(milliseconds(50));
  // Taken before Set, so the entry cannot expire earlier than set_at plus 50 ms; if less has
  // passed after the Get, the value was still live when read.
  const auto set_at = Clock::now();
  cache.Set("default", 1);
  cache.Set("forever", 2, kNoExpiration);
  cache.Set("short", 3, milliseconds(1));
  cache.Set("expired", 4, milliseconds(-1));
  const auto fresh = cache.Get("default");
  // A busy machine may hold this thread past the lifetime: the entry is then rightly gone.
  if (Clock::now() - set_at < milliseconds(50)) {
    EXPECT_EQ(fresh, 1);
  }
  EXPECT_EQ(cache.Get("forever"), 2);
  EXPECT_EQ(cache.Get("expired"), std::nullopt);
  EXPECT_EQ(cache.Get("absent"), std::nullopt);
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(cache.Get("default"), std::nullopt);
  EXPECT_EQ(cache.Get("short"), std::nullopt);
  EXPECT_EQ(cache.Get("forever"), 2);

  cache.Set("forever", 5, milliseconds(-1));  // overwriting replaces the lifetime too
  EXPECT_EQ(cache.Get("forever"), std::nullopt);
}

TEST(TTLCacheTest, PurgeDropsExpiredEntriesOncePerInterval) {
  Cache<int> kept(kNoExpiration);  // no purge: expired entries stay in memory
  kept.Set("a", 1, milliseconds(1));
  std::this_thread::sleep_for(milliseconds(5));
  // A miss, yet the lookup does not erase the expired entry it finds, so Size stays 1.
  kept.Get("a");
  EXPECT_EQ(kept.Size(), 1u);

  Cache<int> purged(kNoExpiration, milliseconds(20));
  purged.Set("a", 1, milliseconds(1));  // first operation purges and schedules the next
  purged.Set("b", 2);
  // The 30 ms outlast the 20 ms interval, so the next Get purges "a" before its lookup; "b" took
  // the endless default and stays.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(purged.Get("b"), 2);
  EXPECT_EQ(purged.Size(), 1u);
}

TEST(TTLCacheTest, ConcurrentUse) {
  Cache<int> cache(kNoExpiration, milliseconds(1));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(i % 17);
        // Odd i store 1 ms entries and even i endless ones under the same 17 keys, so overwriting,
        // expiry and purging overlap between threads.
        cache.Set(key, t, i % 2 ? milliseconds(1) : kNoExpiration);
        cache.Get(key);
      }
    });
  }
  // Destroying a jthread joins it, so Size runs after the last write.
  threads.clear();
  EXPECT_LE(cache.Size(), 17u);
}

}  // namespace
}  // namespace vuvedu::platform::ttlcache
