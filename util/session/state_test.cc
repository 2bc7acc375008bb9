#include "util/session/state.h"

#include <gtest/gtest.h>

#include "platform/redis/client.h"
#include "test/env/eventually.h"
#include "test/redisserver/server.h"

namespace vuvedu::session {
namespace {

using namespace std::chrono_literals;
namespace redis = platform::redis;

class UserStateStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testredis::Server::Start({});
    ASSERT_TRUE(server) << server.error().message();
    redis_ = std::move(*server);
  }
  std::shared_ptr<UserStateStorage> NewStorage() {
    redis::Options options;
    options.addr = redis_->addr();
    options.max_retries = 0;
    auto client = std::make_shared<redis::Client>(options);
    auto storage = NewUserStateStorage(client, 200ms, 200ms);
    storage->Init(ctx_);
    return storage;
  }

  std::unique_ptr<testredis::Server> redis_;
  context::Context ctx_ = context::Background();
};

TEST_F(UserStateStorageTest, RevocationsReachEveryServerAndLapseWithTheToken) {
  auto a = NewStorage();
  auto b = NewStorage();
  ASSERT_TRUE(a->RevokeToken(ctx_, "t1", 60s));
  EXPECT_TRUE(a->IsTokenRevoked("t1"));  // at once on the revoking server
  EXPECT_TRUE(testenv::Eventually([&] { return b->IsTokenRevoked("t1"); }));
  const int64_t ttl = std::stoll(redis_->Cli({"PTTL", "revoked-token|t1"}));
  EXPECT_GT(ttl, 50'000);
  EXPECT_LE(ttl, 60'000);
  EXPECT_EQ(redis_->Cli({"GET", "revoked-token|t1"}), "\n");
  // A token without expiry: a key without expiry.
  ASSERT_TRUE(a->RevokeToken(ctx_, "t0", kForever));
  EXPECT_EQ(redis_->Cli({"PTTL", "revoked-token|t0"}), "-1\n");

  // Keys found by the rescan count too; a key with a second "|" does not.
  redis_->Cli({"SET", "revoked-token|t2", ""});
  redis_->Cli({"SET", "revoked-token|a|b", ""});
  EXPECT_TRUE(testenv::Eventually([&] { return b->IsTokenRevoked("t2"); }));
  EXPECT_FALSE(b->IsTokenRevoked("a|b"));
  EXPECT_FALSE(b->IsTokenRevoked("b"));

  // Once the token's time is over its key expires and the id drops out at a rescan.
  ASSERT_TRUE(a->RevokeToken(ctx_, "t3", 300ms));
  EXPECT_TRUE(testenv::Eventually([&] { return b->IsTokenRevoked("t3"); }));
  EXPECT_TRUE(
      testenv::Eventually([&] { return !b->IsTokenRevoked("t3") && !a->IsTokenRevoked("t3"); }));
  EXPECT_TRUE(b->IsTokenRevoked("t1"));
}

TEST_F(UserStateStorageTest, ARevocationRedisDidNotTakeIsAnErrorAndStaysInForce) {
  auto a = NewStorage();
  redis_->Kill();
  auto st = a->RevokeToken(ctx_, "t1", 60s);
  EXPECT_FALSE(st);  // never reported as done
  EXPECT_TRUE(a->IsTokenRevoked("t1"));
  ASSERT_TRUE(redis_->Restart());
  // Rescans of the (empty) Redis keep it, and the next one stores it for the other servers.
  auto b = NewStorage();
  EXPECT_TRUE(testenv::Eventually([&] { return b->IsTokenRevoked("t1"); }));
  EXPECT_TRUE(a->IsTokenRevoked("t1"));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(a->IsTokenRevoked("t1"));
  EXPECT_EQ(redis_->Cli({"EXISTS", "revoked-token|t1"}), "1\n");
}

TEST(UserStateStorageMemory, KeepsRevocationsAndAttemptsWithoutRedis) {
  auto s = NewUserStateStorage(nullptr);
  s->Init(context::Background());
  EXPECT_FALSE(s->IsTokenRevoked("x"));
  ASSERT_TRUE(s->RevokeToken(context::Background(), "x", 1s));
  EXPECT_TRUE(s->IsTokenRevoked("x"));
  ASSERT_TRUE(s->SetLoginAttempts({{"alice", {std::chrono::system_clock::now(), 2}}}));
  EXPECT_EQ(s->GetLoginAttempts().at("alice").fail_count, 2);
}

}  // namespace
}  // namespace vuvedu::session
