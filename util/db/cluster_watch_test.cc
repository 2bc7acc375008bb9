#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "util/db/cluster_informer.h"
#include "util/db/test_fixture.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using testing::Env;
using testing::Secret;

const std::string kLocal(kInClusterServerAddress);

TEST(ClusterStorage, WatchClusters) {
  Env env;
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  auto [ctx, cancel] = context::WithCancel(env.ctx);
  std::thread watcher([&, ctx = ctx] {
    auto st = env.db.WatchClusters(
        ctx, {.on_add = [&](const Cluster& c) { record("add " + c.server); },
              .on_modify = [&](const Cluster& o,
                               const Cluster& n) { record("modify " + o.name + " -> " + n.name); },
              .on_delete = [&](const std::string& s) { record("delete " + s); }});
    EXPECT_TRUE(st);
  });
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (events.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for(1));
  ASSERT_TRUE(env.db.CreateCluster(env.ctx, {.server = "https://w", .name = "w"}));
  ASSERT_TRUE(wait_for(2));
  ASSERT_TRUE(env.db.CreateCluster(env.ctx, {.server = kLocal, .name = "own"}));
  ASSERT_TRUE(wait_for(3));
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, kLocal));
  ASSERT_TRUE(wait_for(4));
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, "https://w"));
  ASSERT_TRUE(wait_for(5));
  cancel();
  watcher.join();
  EXPECT_EQ(events,
            (std::vector<std::string>{"add " + kLocal, "add https://w", "modify in-cluster -> own",
                                      "modify own -> in-cluster", "delete https://w"}));
}

TEST(ClusterInformer, IndexesAndTransformFailure) {
  log::SetLevel(log::Level::kFatal);
  Env env;
  env.Seed(Secret("a", {{"server", "https://a"}, {"name", "same"}}, "cluster"));
  env.Seed(Secret("b", {{"server", "https://b"}, {"name", "same"}}, "cluster"));
  env.Seed(Secret("c", {{"server", "https://c"}, {"name", ""}}, "cluster"));
  env.Seed(Secret("d", {{"server", "https://d"}, {"config", "not json"}}, "cluster"));
  env.Seed(Secret("repo", {{"url", "https://r"}}, "repository"));
  auto informer = NewClusterInformer(env.server.Client(), testing::kNs);
  ASSERT_TRUE(informer) << informer.error().message();
  auto [ctx, cancel] = context::WithCancel(env.ctx);
  std::thread runner([&, ctx = ctx] { (*informer)->Run(ctx); });
  ASSERT_TRUE(kube::WaitForCacheSync(env.ctx, {&(*informer)->Informer()}));

  auto a = (*informer)->GetClusterByURL("https://a///");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "same");
  EXPECT_EQ(a->meta.name, "a");
  auto same = (*informer)->GetClusterServersByName("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
  EXPECT_TRUE((*informer)->GetClusterServersByName("")->empty());
  auto d = (*informer)->GetClusterByURL("https://d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "cluster \"https://d\" not found in cache");
  auto list = (*informer)->ListClusters();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "cluster cache contains unexpected type *v1.Secret instead of *Cluster, secret "
            "conversion failure");
  cancel();
  runner.join();
}

}  // namespace
}  // namespace vuvedu::db
