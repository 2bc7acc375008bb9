#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace vuvedu::db
