/*
 * Checks the application state cache through its public calls and, underneath, through the raw
 * keys of the shared cache. The parameterised fixture runs the same tests over an in-memory client
 * and over a real Redis server with gzip, so both must show the same layout, misses and removals.
 * Tests of change announcements and of environment settings stand outside the fixture. The
 * announcement test needs a second thread, because subscribing blocks its caller.
 */
#include "util/cache/appstate/appstate.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/redisserver/server.h"
#include "util/cache/inmemory.h"
#include "util/cache/redis.h"

namespace vuvedu::cache::appstate {
namespace {

using namespace std::chrono_literals;
using v1alpha1::ApplicationTree;
using v1alpha1::ResourceDiff;
using v1alpha1::ResourceNode;

// Group and namespace stay empty, so the full name of a Pod "a" is "/Pod//a".
ResourceNode Node(std::string kind, std::string name) {
  ResourceNode n;
  n.resource_ref.kind = std::move(kind);
  n.resource_ref.name = std::move(name);
  n.resource_ref.version = "v1";
  return n;
}

// The nodes are out of order on purpose, so that sorting shows: by full name they become b, a, c.
// With the orphan and the host there are five entries, which at two a shard make three shards.
ApplicationTree Tree() {
  ApplicationTree t;
  t.nodes = {Node("Pod", "c"), Node("Pod", "a"), Node("Deployment", "b")};
  t.orphaned_nodes = {Node("ConfigMap", "orphan")};
  t.hosts = {v1alpha1::HostInfo{.name = "node-1"}};
  return t;
}

// The parameter names the client, "memory" or "redis". Each test gets a fresh cache, so no keys
// carry over from one test to the next.
class AppStateTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // This branch leaves `server_` and `redis_` null; tests look at `server_` to decide whether
    // they can ask Redis directly.
    if (GetParam() == "memory") {
      shared_ = cache::NewCache(NewInMemoryCache(0s));
    } else {
      auto server = testredis::Server::Start({});
      ASSERT_TRUE(server) << server.error().message();
      server_ = std::move(*server);
      redis_ = std::make_shared<platform::redis::Client>(
          platform::redis::Options{.addr = server_->addr()});
      shared_ = cache::NewCache(NewRedisCache(redis_, 24h, RedisCompressionType::kGZip));
    }
    // The 30 minutes differ from the 24 hours of the Redis client, and the cluster information has
    // a lifetime of its own.
    state_ = NewCache(shared_, 30min);
  }

  // The entry may hold something other than a text, and then reading it into a string can fail
  // although the key is there. So a failure other than a miss counts as present. The second read
  // happens only after a failed first one, which is what makes error() valid to call.
  bool Exists(const std::string& key) {
    std::string ignored;
    return static_cast<bool>(shared_->GetItem(key, &ignored)) ||
           !errors::Is(shared_->GetItem(key, &ignored).error(), ErrKeyMissing());
  }

  // Declared first and so destroyed last, after the client and the caches that use it.
  std::unique_ptr<testredis::Server> server_;
  std::shared_ptr<platform::redis::Client> redis_;
  std::shared_ptr<cache::Cache> shared_;
  std::shared_ptr<Cache> state_;
};

TEST_P(AppStateTest, TreeShardLayout) {
  // Two entries a shard give [b, a], [c, orphan] and [node-1]: a shard is filled across the kinds
  // of entry, and the fourth key must not exist.
  state_->set_tree_shard_size(2);
  ApplicationTree tree = Tree();
  ASSERT_TRUE(state_->SetAppResourcesTree("guestbook", &tree));

  ApplicationTree shard0, shard1, shard2;
  ASSERT_TRUE(shared_->GetItem("app|resources-tree|guestbook", &shard0));
  ASSERT_TRUE(shared_->GetItem("app|resources-tree|guestbook|1", &shard1));
  ASSERT_TRUE(shared_->GetItem("app|resources-tree|guestbook|2", &shard2));
  EXPECT_FALSE(Exists("app|resources-tree|guestbook|3"));
  // Only shard 0 carries the count, since a reader opens it first to learn how many more to fetch;
  // shard 2 below has 0.
  EXPECT_EQ(shard0.shards_count, 3);
  ASSERT_EQ(shard0.nodes.size(), 2u);
  EXPECT_EQ(shard0.nodes[0].resource_ref.name, "b");  // sorted: /Deployment//b first
  EXPECT_EQ(shard1.nodes.size(), 1u);
  EXPECT_EQ(shard1.orphaned_nodes.size(), 1u);
  EXPECT_EQ(shard2.hosts.size(), 1u);
  EXPECT_EQ(shard2.shards_count, 0);

  ApplicationTree back;
  ASSERT_TRUE(state_->GetAppResourcesTree("guestbook", &back));
  // What is read back is the sorted tree, and it keeps the count taken from shard 0, so the
  // expected value needs both changes.
  ApplicationTree want = Tree();
  want.Normalize();
  want.shards_count = 3;
  EXPECT_EQ(back, want);

  // One shard gone: the whole read is a miss.
  CacheActionOpts del{.delete_ = true};
  // SetItem refuses an Object without a value even for a removal; the typed null pointer counts as
  // one and is never encoded here.
  ASSERT_TRUE(shared_->SetItem("app|resources-tree|guestbook|1",
                               static_cast<ApplicationTree*>(nullptr), &del));
  ApplicationTree partial;
  auto st = state_->GetAppResourcesTree("guestbook", &partial);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCacheMiss()));

  // Without sharding a tree of any size is one entry; an empty tree with sharding is one
  // empty entry.
  state_->set_tree_shard_size(0);
  ApplicationTree whole = Tree();
  ASSERT_TRUE(state_->SetAppResourcesTree("single", &whole));
  EXPECT_FALSE(Exists("app|resources-tree|single|1"));
  ApplicationTree single;
  ASSERT_TRUE(state_->GetAppResourcesTree("single", &single));
  EXPECT_EQ(single.nodes.size(), 3u);
  state_->set_tree_shard_size(2);
  ApplicationTree empty;
  ASSERT_TRUE(state_->SetAppResourcesTree("empty", &empty));
  ApplicationTree empty_back;
  ASSERT_TRUE(state_->GetAppResourcesTree("empty", &empty_back));
  EXPECT_EQ(empty_back, ApplicationTree{});
  EXPECT_FALSE(Exists("app|resources-tree|empty|1"));

  // Deleting removes shard 0 only.
  ASSERT_TRUE(state_->SetAppResourcesTree("guestbook", nullptr));
  EXPECT_FALSE(Exists("app|resources-tree|guestbook"));
  // Shard 1 was already removed by hand above, so shard 2 is the one that can show what the
  // deletion leaves behind.
  EXPECT_TRUE(Exists("app|resources-tree|guestbook|2"));
}

TEST_P(AppStateTest, ManagedResourcesAndClusterInfo) {
  std::vector<ResourceDiff> diffs = {
      {.kind = "Service", .namespace_ = "ns", .name = "web"},
      {.group = "apps", .kind = "Deployment", .namespace_ = "ns", .name = "web"},
      {.kind = "ConfigMap", .namespace_ = "ns", .name = "cfg"},
  };
  ASSERT_TRUE(state_->SetAppManagedResources("guestbook", &diffs));
  std::vector<std::string> names;
  // The names come from the caller's own list, which shows that storing sorted it in place. "/"
  // sorts before letters, so entries with an empty group come ahead of "apps".
  for (const auto& d : diffs) names.push_back(d.FullName());
  EXPECT_EQ(names, (std::vector<std::string>{"/ConfigMap/ns/cfg", "/Service/ns/web",
                                             "apps/Deployment/ns/web"}));
  std::vector<ResourceDiff> back;
  ASSERT_TRUE(state_->GetAppManagedResources("guestbook", &back));
  EXPECT_EQ(back, diffs);

  // What a comparison reuses: the stored objects and diff text are left out.
  std::vector<ResourceDiff> full = {{.group = "apps",
                                     .kind = "Deployment",
                                     .namespace_ = "ns",
                                     .name = "web",
                                     .target_state = R"({"kind":"Deployment","spec":{}})",
                                     .live_state = R"({"kind":"Deployment","a":"\u00e9\n"})",
                                     .diff = "a diff",
                                     .hook = true,
                                     .normalized_live_state = R"({"kind":"Deployment","n":1})",
                                     .predicted_live_state = R"({"kind":"Deployment","p":"\""})",
                                     .resource_version = "42",
                                     .modified = true}};
  ASSERT_TRUE(state_->SetAppManagedResources("full", &full));
  // Starts with two blank entries, so the single one expected below proves that reading replaces
  // the contents and does not append.
  std::vector<ResourceDiff> reused(2);
  ASSERT_TRUE(state_->GetAppManagedResourceDiffs("full", &reused));
  ResourceDiff want = full[0];
  want.target_state.clear();
  want.live_state.clear();
  want.diff.clear();
  // The hook flag is not among the fields this read fills, so it comes back as false although it
  // was stored as true.
  want.hook = false;
  EXPECT_EQ(reused, std::vector<ResourceDiff>{want});
  EXPECT_TRUE(
      errors::Is(state_->GetAppManagedResourceDiffs("absent", &reused).error(), ErrCacheMiss()));

  std::vector<ResourceDiff> none;
  ASSERT_TRUE(state_->SetAppManagedResources("empty", &none));
  // Filled beforehand, so an empty result can only come from the read itself.
  back = diffs;
  ASSERT_TRUE(state_->GetAppManagedResources("empty", &back));
  EXPECT_TRUE(back.empty()) << "an empty list is stored as one";
  ASSERT_TRUE(state_->SetAppManagedResources("guestbook", nullptr));
  EXPECT_TRUE(
      errors::Is(state_->GetAppManagedResources("guestbook", &back).error(), ErrCacheMiss()));

  v1alpha1::ClusterInfo info;
  info.server_version = "1.29";
  info.applications_count = 4;
  ASSERT_TRUE(state_->SetClusterInfo("https://kubernetes.default.svc", &info));
  v1alpha1::ClusterInfo got;
  ASSERT_TRUE(state_->GetClusterInfo("https://kubernetes.default.svc", &got));
  EXPECT_EQ(got, info);
  if (server_) {
    // Ten minutes, give or take the seconds before it is read back.
    int64_t left =
        std::stoll(server_->Cli({"TTL", "cluster|info|https://kubernetes.default.svc|1.8.3.gz"}));
    EXPECT_LE(left, 600);
    EXPECT_GT(left, 590);
  }
  ASSERT_TRUE(state_->SetClusterInfo("https://kubernetes.default.svc", nullptr));
  EXPECT_TRUE(errors::Is(state_->GetClusterInfo("https://kubernetes.default.svc", &got).error(),
                         ErrCacheMiss()));
}

// The generator makes the parameter the end of the test name, so a failure tells which client it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Clients, AppStateTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST(AppStateRedisTest, TreeChangesWakeSubscribers) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto redis = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  auto state = NewCache(cache::NewCache(NewRedisCache(redis, 0s, RedisCompressionType::kNone)), 1h);

  std::atomic<int> woken = 0;
  errors::Status result;
  // The subscription blocks until the callback fails, since the background context does not end,
  // so it needs its own thread. `result` is written there and read only after join().
  std::jthread subscriber([&] {
    result = state->OnAppResourcesTreeChanged(context::Background(), "guestbook",
                                              [&]() -> errors::Status {
                                                // The first announcement returns success and keeps
                                                // the subscription going; the second fails, and that
                                                // error becomes the result of the whole call.
                                                if (++woken == 2) return errors::Fail("done");
                                                return {};
                                              });
  });
  // Tree changes are announced on the managed-resources key, with the version suffix but without
  // ".gz".
  const std::string channel = "app|managed-resources|guestbook|1.8.3";
  // A notification before the subscription would wake nobody.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        // NUMSUB prints the channel and then its number of subscribers, so this waits for exactly
        // one.
        return (*server)->Cli({"PUBSUB", "NUMSUB", channel}) == channel + "\n1\n";
      },
      60s));
  ApplicationTree tree = Tree();
  ASSERT_TRUE(state->SetAppResourcesTree("guestbook", &tree));
  ASSERT_TRUE(state->SetAppResourcesTree("guestbook", nullptr));  // deletes wake them too
  subscriber.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(result.error().message(), "done");
}

TEST(AppStateConfigTest, EnvironmentTunables) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // 1000 is the largest size accepted; 1001 and a word that is no number both fall back to 0.
  // ReadTreeShardSize is asked because TreeShardSize keeps its first answer and would miss the
  // later cases.
  for (const auto& c : {Case{"7", 7}, Case{"1000", 1000}, Case{"1001", 0}, Case{"word", 0}}) {
    testenv::ScopedEnv size("VUVEDU_APPLICATION_TREE_SHARD_SIZE", c.value);
    EXPECT_EQ(ReadTreeShardSize(), c.want) << c.value;
  }
  // 11h lies above the limit of 10h and gives the default of 1h; 2h is taken as it is.
  for (const auto& [value, want] :
       {std::pair{"11h", Duration(1h)}, std::pair{"2h", Duration(2h)}}) {
    testenv::ScopedEnv exp("VUVEDU_APP_STATE_CACHE_EXPIRATION", value);
    auto cmd = std::make_unique<platform::cli::Command>();
    auto factory = AddCacheFlagsToCmd(*cmd);
    EXPECT_EQ(*cmd->Flags().GetDuration("app-state-cache-expiration"), want) << value;
    EXPECT_TRUE(cmd->Flags().Lookup("redis") != nullptr);
    // Parsing has to come before the factory is called, since the factory reads the flags at that
    // moment. The address needs no listener, because building the cache opens no connection.
    ASSERT_TRUE(
        cmd->Flags().Parse({"--redis", "127.0.0.1:1", "--app-state-cache-expiration", "5m"}));
    auto state = factory();
    ASSERT_TRUE(state) << "the factory dials nothing";
  }
}

}  // namespace
}  // namespace vuvedu::cache::appstate
