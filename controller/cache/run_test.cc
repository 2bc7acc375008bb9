#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <thread>

#include "controller/cache/cache.h"
#include "controller/cache/test_fixture.h"
#include "platform/kube/informer.h"
#include "util/log/log.h"

namespace vuvedu::controller::cache {
namespace {

using nlohmann::json;
using testing::Env;
using testing::Obj;
using testing::Tracked;
using testing::WaitUntil;

// The default logger's lines, readable while other threads log.
class CapturedLog : public std::streambuf {
 public:
  CapturedLog() : out_(this) {
    log::SetOutput(&out_);
    log::SetLevel(log::Level::kInfo);
  }
  ~CapturedLog() override { log::SetOutput(nullptr); }
  size_t Count(const std::string& fragment) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (size_t at = text_.find(fragment); at != std::string::npos;
         at = text_.find(fragment, at + 1)) {
      ++n;
    }
    return n;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard g(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard g(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::ostream out_;
};

// An application informer that is never started: its store is filled by hand.
std::shared_ptr<kube::SharedIndexInformer> AppsPointingAt(const std::string& server) {
  auto informer =
      std::make_shared<kube::SharedIndexInformer>(kube::ListWatch{}, std::chrono::nanoseconds(0));
  informer->GetIndexer()->Update(std::make_shared<const json>(
      json{{"apiVersion", "dovivudu.re/v1alpha1"},
           {"kind", "Application"},
           {"metadata", {{"name", "guestbook"}, {"namespace", testing::kNs}}},
           {"spec", {{"project", "default"}, {"destination", {{"server", server}}}}}}));
  return informer;
}

class CacheRun {
 public:
  explicit CacheRun(LiveStateCache& live) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([&live, ctx = ctx, this] { result_ = live.Run(ctx); });
  }
  errors::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~CacheRun() { Stop(); }

 private:
  context::CancelFunc cancel_;
  errors::Status result_;
  std::jthread thread_;
};

std::set<std::string> CachedNames(LiveStateCache& live, const v1alpha1::Cluster& cluster) {
  std::set<std::string> names;
  auto st = live.IterateResources(cluster, [&](const engine::cache::Resource& r,
                                               const ResourceInfo&) { names.insert(r.ref.name); });
  if (!st) ADD_FAILURE() << st.error().message();
  return names;
}

// The settings watch subscribes on a thread of its own: a key nothing reads is changed until
// the watch is told of a change, so that no later change can come before it listens.
void WaitForSettingsWatch(Env& env, CapturedLog& logs) {
  for (int i = 0; i < 600; ++i) {
    auto st = env.settings.UpdateConfigMap([&](settings::ConfigMap& cm) -> errors::Status {
      cm.data["test.probe"] = std::to_string(i);
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    for (int j = 0; j < 20; ++j) {
      if (logs.Count("Notifying 1 settings subscribers") > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FAIL() << "the settings watch never subscribed";
}

TEST(LiveStateCacheRunTest, SettingsChangesInvalidateOnlyWhenCacheSettingsChange) {
  CapturedLog logs;
  Env env;
  env.destination.api().Create(Tracked(Obj("v1", "ConfigMap", "prod", "cm"), "guestbook"));
  auto live = env.New(&env.shards);
  std::string app_before;
  ASSERT_TRUE(live->IterateResources(env.cluster,
                                     [&](const engine::cache::Resource& r, const ResourceInfo& i) {
                                       if (r.ref.name == "cm") app_before = i.app_name;
                                     }));
  EXPECT_EQ(app_before, "guestbook");
  CacheRun run(*live);
  WaitForSettingsWatch(env, logs);
  auto set = [&](const std::string& key, const std::string& value) {
    auto st = env.settings.UpdateConfigMap([&](settings::ConfigMap& cm) -> errors::Status {
      cm.data[key] = value;
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
  };
  // Custom labels are read only when a cluster cache is made: nothing is invalidated. The next
  // change proves the first one was seen.
  set("resource.customLabels", "team");
  set("application.resourceTrackingMethod", "annotation");
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("live state cache invalidated") == 1; }));
  EXPECT_EQ(logs.Count("invalidating live state cache"), 1u);
  // Label tracking is off now: after the resync nothing belongs to the application.
  ASSERT_TRUE(WaitUntil([&] {
    bool tracked = true;
    auto st = live->IterateResources(env.cluster,
                                     [&](const engine::cache::Resource& r, const ResourceInfo& i) {
                                       if (r.ref.name == "cm") tracked = !i.app_name.empty();
                                     });
    return st && !tracked;
  }));
  EXPECT_EQ(logs.Count("live state cache invalidated"), 1u);

  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(logs.Count("shutting down settings watch"), 1u);
  // Ending Run invalidates every cluster cache once more.
  EXPECT_EQ(logs.Count("live state cache invalidated"), 2u);
}

TEST(LiveStateCacheRunTest, UnreadableSettingsKeepTheCacheUntilAGoodUpdate) {
  CapturedLog logs;
  Env env;
  auto live = env.New(&env.shards);
  ASSERT_TRUE(live->GetClusterCache(env.cluster));
  CacheRun run(*live);
  WaitForSettingsWatch(env, logs);
  auto edit = [&](const std::map<std::string, std::string>& data) {
    auto st = env.settings.UpdateConfigMap([&](settings::ConfigMap& cm) -> errors::Status {
      for (const auto& [k, v] : data) cm.data[k] = v;
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
  };
  edit({{"resource.exclusions", "- apiGroups: [unclosed"}});
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Failed to read updated settings: ") >= 1; }));
  EXPECT_EQ(logs.Count("invalidating live state cache"), 0u);
  // Mended together with a change that matters: applied.
  edit({{"resource.exclusions", ""}, {"application.resourceTrackingMethod", "annotation"}});
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("live state cache invalidated") == 1; }));
  EXPECT_TRUE(run.Stop());
}

TEST(LiveStateCacheRunTest, FollowsClusterAdditionsChangesAndDeletions) {
  CapturedLog logs;
  Env env;
  sharding::ClusterSharding shards(0, 2, "legacy");
  env.destination.api().Create(Obj("v1", "ConfigMap", "prod", "in-prod"));
  env.destination.api().Create(Obj("v1", "ConfigMap", "other", "elsewhere"));
  env.cluster.shard = 0;
  ASSERT_TRUE(env.db.CreateCluster(env.ctx, env.cluster));
  v1alpha1::Cluster foreign{.server = "https://foreign.example", .name = "foreign"};
  foreign.shard = 1;
  auto live = env.New(&shards, AppsPointingAt(env.cluster.server));
  CacheRun run(*live);

  // The cluster with an application is warmed up; the other shard's cluster is left alone.
  ASSERT_TRUE(WaitUntil([&] {
    auto infos = live->GetClustersInfo();
    return infos.size() == 1 && infos[0].last_cache_sync_time.has_value();
  }));
  ASSERT_TRUE(env.db.CreateCluster(env.ctx, foreign));
  ASSERT_TRUE(
      WaitUntil([&] { return logs.Count("Ignoring cluster https://foreign.example") == 1; }));
  EXPECT_EQ(live->GetClustersInfo().size(), 1u);
  EXPECT_EQ(CachedNames(*live, env.cluster).count("elsewhere"), 1u);

  // A new namespace list reconfigures the cluster cache.
  env.cluster.namespaces = {"prod"};
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  ASSERT_TRUE(WaitUntil([&] { return CachedNames(*live, env.cluster).count("elsewhere") == 0; }));
  EXPECT_EQ(CachedNames(*live, env.cluster).count("in-prod"), 1u);

  // Handed to the other shard: dropped.
  env.cluster.shard = 1;
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  ASSERT_TRUE(WaitUntil([&] { return live->GetClustersInfo().empty(); }));
  auto refused = live->GetClusterCache(env.cluster);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("controller is configured to ignore cluster"),
            std::string::npos);

  // Back on this shard, then deleted: dropped again.
  env.cluster.shard = 0;
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  ASSERT_TRUE(WaitUntil([&] { return live->GetClusterCache(env.cluster).has_value(); }));
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, env.cluster.server));
  ASSERT_TRUE(WaitUntil([&] { return live->GetClustersInfo().empty(); }));
  EXPECT_TRUE(run.Stop());
}

// A sharding cache that counts the cluster changes it is told of.
class CountingShards : public sharding::ClusterSharding {
 public:
  void Update(const v1alpha1::Cluster* old_cluster, const v1alpha1::Cluster& new_cluster) override {
    ClusterSharding::Update(old_cluster, new_cluster);
    ++updates;
  }
  std::atomic<int> updates = 0;
};

// The resource information record of a cached resource, kept alive so that a record made by a
// resync can never share its address.
std::shared_ptr<const ResourceInfo> InfoOf(LiveStateCache& live, const v1alpha1::Cluster& cluster,
                                           const std::string& name) {
  std::shared_ptr<const ResourceInfo> found;
  auto st =
      live.IterateResources(cluster, [&](const engine::cache::Resource& r, const ResourceInfo&) {
        if (r.ref.name == name) found = std::any_cast<std::shared_ptr<const ResourceInfo>>(r.info);
      });
  if (!st) ADD_FAILURE() << st.error().message();
  return found;
}

TEST(LiveStateCacheRunTest, ClusterChangesResyncOnlyWhenTheCacheDependsOnThem) {
  Env env;
  env.destination.api().Create(Obj("v1", "ConfigMap", "prod", "cm"));
  ASSERT_TRUE(env.db.CreateCluster(env.ctx, env.cluster));
  CountingShards shards;
  auto live = env.New(&shards);
  CacheRun run(*live);
  auto first = InfoOf(*live, env.cluster, "cm");
  ASSERT_TRUE(first);
  auto last_sync = live->GetClustersInfo().at(0).last_cache_sync_time;
  ASSERT_TRUE(last_sync);

  // Labels, and a refresh asked before the last sync: nothing to do. Each change is handled
  // in full before the next reaches the sharding cache.
  env.cluster.labels = {{"team", "a"}};
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  env.cluster.refresh_requested_at =
      std::chrono::time_point_cast<std::chrono::seconds>(*last_sync) - std::chrono::hours(1);
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  env.cluster.labels = {{"team", "b"}};
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  ASSERT_TRUE(WaitUntil([&] { return shards.updates >= 3; }));
  EXPECT_EQ(InfoOf(*live, env.cluster, "cm"), first);

  // A refresh asked after it: the cluster cache is made again from the cluster.
  env.cluster.refresh_requested_at =
      std::chrono::time_point_cast<std::chrono::seconds>(*last_sync) + std::chrono::minutes(1);
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, env.cluster));
  ASSERT_TRUE(WaitUntil([&] {
    auto now = InfoOf(*live, env.cluster, "cm");
    return now && now != first;
  }));
  EXPECT_TRUE(run.Stop());
}

}  // namespace
}  // namespace vuvedu::controller::cache
