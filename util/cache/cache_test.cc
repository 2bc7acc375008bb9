/*
 * Runs one table of cache checks over memory, plain Redis and gzip Redis, then checks behaviour
 * that belongs to a single backend. The fixture builds a client for each test and wraps it with
 * NewCache, and the tests read and write through the wrapper with bare keys. Where a test goes
 * below the wrapper, through HasSame, raw Redis commands or redis-cli, it has to spell the stored
 * key, such as "a|1.8.3". The subscription tests run OnUpdated on a second thread and wait for the
 * server to report the subscriber before they publish, because Redis does not keep messages for
 * later subscribers.
 */
#include "util/cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/apis/application/v1alpha1/tree.h"
#include "test/env/eventually.h"
#include "test/redisserver/server.h"
#include "util/cache/inmemory.h"
#include "util/cache/redis.h"
#include "util/gzip/gzip.h"

namespace vuvedu::cache {
namespace {

using application::v1alpha1::ResourceDiff;
using namespace std::chrono_literals;

// The first record carries quotes and angle brackets in live_state, so a round trip also exercises
// escaping. The second leaves most fields empty, and WireFormat depends on its exact JSON, which
// has just kind and name.
std::vector<ResourceDiff> Diffs() {
  return {ResourceDiff{.group = "apps",
                       .kind = "Deployment",
                       .namespace_ = "default",
                       .name = "web",
                       .live_state = "{\"a\":\"<b>\"}",
                       .modified = true},
          ResourceDiff{.kind = "Service", .name = "web"}};
}

// The same table of behaviour runs over memory and over a real Redis, plain and gzip.
class CacheClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      client_ = NewInMemoryCache(24h);
    } else {
      auto server = testredis::Server::Start({});
      ASSERT_TRUE(server) << server.error().message();
      server_ = std::move(*server);
      auto redis = std::make_shared<platform::redis::Client>(
          platform::redis::Options{.addr = server_->addr()});
      client_ = NewRedisCache(
          redis, 24h,
          GetParam() == "gzip" ? RedisCompressionType::kGZip : RedisCompressionType::kNone);
    }
    cache_ = NewCache(client_);
  }

  // Declared before the clients so that it is destroyed after them: members go in reverse order,
  // and the server outlives the fixture's references to its client.
  std::unique_ptr<testredis::Server> server_;
  std::shared_ptr<CacheClient> client_;
  std::shared_ptr<Cache> cache_;
};

TEST_P(CacheClientTest, StoresReadsAndMisses) {
  auto diffs = Diffs();
  ASSERT_TRUE(cache_->SetItem("app|x", diffs, nullptr));
  // The stale element shows that a read replaces the vector: if decoding appended, three elements
  // would come back instead of two.
  std::vector<ResourceDiff> back{ResourceDiff{.name = "stale"}};
  ASSERT_TRUE(cache_->GetItem("app|x", &back));
  EXPECT_EQ(back, diffs);

  std::string text;
  auto miss = cache_->GetItem("nothing", &text);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(errors::Is(miss.error(), ErrKeyMissing()));

  auto nil_item = cache_->SetItem("k", Object{}, nullptr);
  ASSERT_FALSE(nil_item);
  EXPECT_EQ(nil_item.error().message(), "cannot set nil item in cache");
  auto nil_target = cache_->GetItem("k", static_cast<std::string*>(nullptr));
  ASSERT_FALSE(nil_target);
  EXPECT_EQ(nil_target.error().message(), "cannot get item into a nil for key k|1.8.3");

  // A typed empty reference is an item: delete requests pass one.
  CacheActionOpts del{.delete_ = true};
  ASSERT_TRUE(
      cache_->SetItem("app|x", static_cast<const std::vector<ResourceDiff>*>(nullptr), &del));
  EXPECT_TRUE(errors::Is(cache_->GetItem("app|x", &back).error(), ErrKeyMissing()));
}

TEST_P(CacheClientTest, ExpirationOverwriteAndRename) {
  std::string value;
  CacheActionOpts negative{.expiration = -1s};
  ASSERT_TRUE(cache_->SetItem("neg", std::string("v"), &negative));
  EXPECT_TRUE(errors::Is(cache_->GetItem("neg", &value).error(), ErrKeyMissing()))
      << "a negative expiration stores nothing";

  ASSERT_TRUE(cache_->SetItem("once", std::string("first"), nullptr));
  CacheActionOpts keep{.disable_overwrite = true};
  // With disable_overwrite a key that exists keeps its value and the call still succeeds, so the
  // caller cannot tell from the status that "second" was dropped.
  ASSERT_TRUE(cache_->SetItem("once", std::string("second"), &keep));
  ASSERT_TRUE(cache_->GetItem("once", &value));
  EXPECT_EQ(value, "first");
  ASSERT_TRUE(cache_->SetItem("fresh", std::string("new"), &keep));
  ASSERT_TRUE(cache_->GetItem("fresh", &value));
  EXPECT_EQ(value, "new");

  ASSERT_TRUE(cache_->RenameItem("once", "moved", 0s));
  EXPECT_TRUE(errors::Is(cache_->GetItem("once", &value).error(), ErrKeyMissing()));
  ASSERT_TRUE(cache_->GetItem("moved", &value));
  EXPECT_EQ(value, "first");
  auto missing = cache_->RenameItem("once", "again", 0s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrKeyMissing()));

  CacheActionOpts short_lived{.expiration = 1100ms};
  // Memory honours 50ms, which the 80ms sleep below outlasts. Redis gets more than a second,
  // because a shorter expiration can be replaced there: WireFormat expects 500ms to become one
  // hour.
  if (GetParam() == "memory") short_lived.expiration = 50ms;
  ASSERT_TRUE(cache_->SetItem("short", std::string("v"), &short_lived));
  if (GetParam() != "memory") return;  // on Redis the TTL itself is checked below
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(errors::Is(cache_->GetItem("short", &value).error(), ErrKeyMissing()));
}

TEST_P(CacheClientTest, UndecodableValueFails) {
  ASSERT_TRUE(cache_->SetItem("n", std::string("text"), nullptr));
  int64_t number = 0;
  auto st = cache_->GetItem("n", &number);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot decode int64 from JSON"), std::string::npos)
      << st.error().message();
  if (GetParam() != "memory") {
    EXPECT_TRUE(st.error().message().starts_with("failed to decode cached data: "));
  }
}

// A batch read answers every key as its own read would, across the pipelines' boundaries.
TEST_P(CacheClientTest, GetItemsAnswersAsGetItem) {
  // Hits stand at both ends of the 1001 keys and at 499 and 500, so an answer that is lost or
  // shifted by one place shows up there. Key 499 exists but fails to decode, key 3 has no target,
  // and the remaining keys are misses.
  const std::map<size_t, std::string> stored = {{0, "first"}, {500, "middle"}, {1000, "last"}};
  for (const auto& [i, text] : stored) {
    ASSERT_TRUE(cache_->SetItem("k" + std::to_string(i), text, nullptr));
  }
  ASSERT_TRUE(cache_->SetItem("k499", int64_t{7}, nullptr));  // not a text: does not decode
  ASSERT_TRUE(cache_->SetItem("k3", std::string("never read"), nullptr));
  std::vector<std::string> keys;
  std::vector<std::string> values(1001, "unset");
  std::vector<Target> targets;
  // values has its full size before this loop and must not grow afterwards, because the targets
  // point at its elements.
  for (size_t i = 0; i < values.size(); ++i) {
    keys.push_back("k" + std::to_string(i));
    targets.emplace_back(&values[i]);
  }
  // k3 is stored, so the error at this position comes from the empty target and not from a miss.
  targets[3] = Target{};
  auto got = cache_->GetItems(keys, targets);
  ASSERT_EQ(got.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    std::string one;
    auto want = i == 3 ? cache_->GetItem(keys[i], static_cast<std::string*>(nullptr))
                       : cache_->GetItem(keys[i], &one);
    ASSERT_EQ(bool(got[i]), bool(want));
    if (!want) {
      EXPECT_EQ(got[i].error().message(), want.error().message());
      EXPECT_EQ(errors::Is(got[i].error(), ErrKeyMissing()),
                errors::Is(want.error(), ErrKeyMissing()));
    } else {
      EXPECT_EQ(values[i], one);
    }
  }
  EXPECT_EQ(values[500], "middle");
}

// The parameter also becomes the end of the test's name, so gtest accepts just letters, digits and
// underscores in it. SetUp treats a value other than "memory" and "gzip" as plain Redis.
INSTANTIATE_TEST_SUITE_P(Clients, CacheClientTest, ::testing::Values("memory", "plain", "gzip"),
                         [](const auto& info) { return info.param; });

TEST(InMemoryCacheTest, ExtrasAndNotifications) {
  auto client = NewInMemoryCache(0s);
  auto cache = NewCache(client);
  auto diffs = Diffs();
  ASSERT_TRUE(cache->SetItem("a", diffs[0], nullptr));
  ASSERT_TRUE(cache->SetItem("b", diffs[1], nullptr));
  EXPECT_TRUE(*client->HasSame("a|1.8.3", diffs[0]));
  EXPECT_FALSE(*client->HasSame("a|1.8.3", diffs[1]));
  EXPECT_FALSE(*client->HasSame("zzz", diffs[1]));
  auto items = client->Items<ResourceDiff>();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items,
            (std::map<std::string, ResourceDiff>{{"a|1.8.3", diffs[0]}, {"b|1.8.3", diffs[1]}}));
  EXPECT_FALSE(client->Items<int64_t>()) << "records do not decode as numbers";

  // Reads are copies: changing one does not change what is stored.
  ResourceDiff read;
  ASSERT_TRUE(cache->GetItem("a", &read));
  read.name = "changed";
  ASSERT_TRUE(cache->GetItem("a", &read));
  EXPECT_EQ(read.name, "web");

  int calls = 0;
  // Over memory OnUpdated has to return at once, since it runs on the test's own thread with a
  // context that never ends. Nor does the callback run: the notification that follows leaves calls
  // at 0.
  EXPECT_TRUE(cache->OnUpdated(context::Background(), "a", [&] {
    ++calls;
    return errors::Status{};
  }));
  EXPECT_TRUE(cache->NotifyUpdated("a"));
  EXPECT_EQ(calls, 0);
  client->Flush();
  EXPECT_TRUE(client->Items<ResourceDiff>()->empty());
}

// What Redis holds, checked with redis-cli.
TEST(RedisCacheTest, WireFormat) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto redis = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  auto plain = NewCache(NewRedisCache(redis, 0s, RedisCompressionType::kNone));
  auto gzip = NewCache(NewRedisCache(redis, 2h, RedisCompressionType::kGZip));
  const auto& cli = **server;
  // A time to live as set, give or take the seconds that pass before it is read back.
  auto expect_ttl = [&](const std::string& key, int64_t seconds) {
    // TTL gives whole seconds, so an expected 3600 passes for 3591 to 3600. A key without expiry
    // answers -1 and an absent key -2, and both fall under the lower bound.
    int64_t left = std::stoll(cli.Cli({"TTL", key}));
    EXPECT_LE(left, seconds) << key;
    EXPECT_GT(left, seconds - 10) << key;
  };

  ASSERT_TRUE(plain->SetItem("K", Diffs()[1], nullptr));
  // The stored JSON ends in one newline, and redis-cli prints the second one. Empty fields are
  // left out of the JSON.
  EXPECT_EQ(cli.Cli({"GET", "K|1.8.3"}), "{\"kind\":\"Service\",\"name\":\"web\"}\n\n");
  expect_ttl("K|1.8.3", 3600);  // a default of 0 becomes one hour

  ASSERT_TRUE(gzip->SetItem("K", std::string("zipped"), nullptr));
  expect_ttl("K|1.8.3.gz", 7200);
  auto raw = redis->Do(context::Background(), {"GET", "K|1.8.3.gz"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*gzip::Decompress(raw->str), "\"zipped\"\n");

  // Each client sees its own entry only.
  std::string text;
  ASSERT_TRUE(gzip->GetItem("K", &text));
  EXPECT_EQ(text, "zipped");
  ASSERT_TRUE(plain->SetItem("only-plain", std::string("p"), nullptr));
  EXPECT_TRUE(errors::Is(gzip->GetItem("only-plain", &text).error(), ErrKeyMissing()));

  struct Case {
    Duration expiration;
    int64_t pttl;  // what Redis was told, in milliseconds
  };
  // 500ms ends as one hour, 3600000, while 90s and 2500ms go through as 90000 and 2500, so the
  // half second in the last one is kept.
  for (const auto& c : {Case{500ms, 3600000}, Case{90s, 90000}, Case{2500ms, 2500}}) {
    CacheActionOpts opts{.expiration = c.expiration};
    ASSERT_TRUE(plain->SetItem("ttl", std::string("v"), &opts));
    int64_t left = std::stoll(cli.Cli({"PTTL", "ttl|1.8.3"}));
    EXPECT_LE(left, c.pttl) << c.expiration.count();
    EXPECT_GT(left, c.pttl - 2000) << c.expiration.count();
  }

  // RENAME keeps the time to live, whatever expiration is asked for.
  CacheActionOpts minute{.expiration = 60s};
  ASSERT_TRUE(plain->SetItem("old", std::string("v"), &minute));
  ASSERT_TRUE(plain->RenameItem("old", "new", 5h));
  expect_ttl("new|1.8.3", 60);

  // NX leaves the value and its TTL alone.
  CacheActionOpts nx{.disable_overwrite = true, .expiration = 10s};
  ASSERT_TRUE(plain->SetItem("new", std::string("other"), &nx));
  EXPECT_EQ(cli.Cli({"GET", "new|1.8.3"}), "\"v\"\n\n");

  // A corrupt gzip value is reported as gzip's failure.
  ASSERT_TRUE(redis->Do(context::Background(), {"SET", "bad|1.8.3.gz", "not gzip"}));
  // The bytes fail in decompression, before any JSON is decoded, so the message comes without the
  // "failed to decode cached data" prefix.
  auto bad = gzip->GetItem("bad", &text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "gzip: invalid header");
}

TEST(RedisCacheTest, PubSubOnTheVersionedKey) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto redis = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  auto cache = NewCache(NewRedisCache(redis, 0s, RedisCompressionType::kGZip));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  // calls is atomic because both threads use it. result is a plain object, so the test reads it
  // after the join.
  std::atomic<int> calls = 0;
  errors::Status result;
  std::jthread subscriber([&] {
    result = cache->OnUpdated(ctx, "tree", [&]() -> errors::Status {
      // An error from the callback ends OnUpdated and becomes its result. It comes on the second
      // call, which is what lets the join below return.
      if (++calls == 2) return errors::Fail("enough");
      return {};
    });
  });
  // Wait until the subscription is in place, on the channel without ".gz".
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return (*server)->Cli({"PUBSUB", "NUMSUB", "tree|1.8.3"}) == "tree|1.8.3\n1\n";
      },
      60s));
  ASSERT_TRUE(cache->NotifyUpdated("tree"));
  ASSERT_TRUE(cache->NotifyUpdated("tree"));
  subscriber.join();
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "enough");

  // The end of the context ends the subscription with success.
  std::jthread waiter(
      [&] { result = cache->OnUpdated(ctx, "tree", [] { return errors::Status{}; }); });
  // Gives the waiter time to enter OnUpdated before the cancel. result holds "enough" until this
  // second subscription overwrites it, so the success checked below cannot be left over from the
  // first.
  std::this_thread::sleep_for(50ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(result);
}

// Announcements made while a subscription was down are lost: the subscriber is called once
// after it is back, so that whatever it keeps gets refreshed.
TEST(RedisCacheTest, ARenewedSubscriptionCallsBack) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto redis = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  auto cache = NewCache(NewRedisCache(redis, 0s, RedisCompressionType::kNone));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<int> calls = 0;
  std::jthread subscriber([&, ctx = ctx] {
    EXPECT_TRUE(cache->OnUpdated(ctx, "tree", [&]() -> errors::Status {
      ++calls;
      return {};
    }));
  });
  auto subscribed = [&] {
    return testenv::Eventually(
        [&] {
          return (*server)->Cli({"PUBSUB", "NUMSUB", "tree|1.8.3"}) == "tree|1.8.3\n1\n";
        },
        60s);
  };
  ASSERT_TRUE(subscribed());
  // Killing the connection on the server makes the client subscribe again. The printed 1 is the
  // number of connections closed.
  EXPECT_EQ((*server)->Cli({"CLIENT", "KILL", "TYPE", "pubsub"}), "1\n");
  testenv::Eventually([&] { return calls != 0; }, 60s);
  EXPECT_EQ(calls, 1);
  // The publish has to wait for the new subscription, or its message would be lost and calls would
  // stay at 1.
  ASSERT_TRUE(subscribed());
  ASSERT_TRUE(cache->NotifyUpdated("tree"));
  testenv::Eventually([&] { return calls != 1; }, 60s);
  EXPECT_EQ(calls, 2);
  // The jthread joins when it leaves scope, and OnUpdated keeps running until ctx ends, so the
  // cancel must come first.
  cancel();
}

}  // namespace
}  // namespace vuvedu::cache
