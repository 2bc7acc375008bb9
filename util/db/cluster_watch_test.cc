/*
 * Tests the event stream of WatchClusters, which runs on its own thread while the test thread
 * changes clusters or waits. Handlers append to a list of events under a mutex, and the test
 * compares that list after cancelling the context and joining the thread. The first test drives
 * real creates and deletes, while the second replaces the initial list response with oddly typed
 * objects.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "test/env/eventually.h"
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
  // The watcher thread appends while wait_for reads the size from the test thread, so both take
  // the lock.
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
    return testenv::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return events.size() >= n;
        },
        std::chrono::seconds(60));
  };
  // The first event is the local cluster, reported before any secret exists. Waiting after each
  // change keeps the order of events fixed.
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
  // The local cluster is present from the start, so storing a secret for its address is a
  // modification. Deleting that secret brings back the built-in entry, which is a modification
  // too.
  EXPECT_EQ(events,
            (std::vector<std::string>{"add " + kLocal, "add https://w", "modify in-cluster -> own",
                                      "modify own -> in-cluster", "delete https://w"}));
}

// Cluster secrets as the cluster may hand them out: an object that is no secret (its kind a
// number) is passed over, and a secret whose name is a number is reported with the name empty.
TEST(ClusterStorage, WatchReadsFieldsOfAnotherTypeAsEmpty) {
  Env env;
  nlohmann::json odd = Secret("odd", {{"server", "https://odd"}}, "cluster");
  odd["kind"] = 9;
  nlohmann::json number = Secret("n", {{"server", "https://num"}, {"name", "num"}}, "cluster");
  number["metadata"]["name"] = 2024;
  nlohmann::json list = {{"metadata", {{"resourceVersion", 1}}}, {"items", {odd, number}}};
  std::string selector = std::string(kSecretTypeLabel) + "=cluster";
  env.server.api().AddReactor(
      [list, selector](const fakekube::Request& r) -> std::optional<fakekube::Response> {
        auto it = r.query.find("labelSelector");
        // Replaces just the plain list of cluster secrets. An empty optional lets watches and
        // other requests through to the fake server.
        if (r.method != "GET" || r.query.contains("watch") || it == r.query.end() ||
            it->second != selector)
          return std::nullopt;
        return fakekube::Response{.body = list.dump()};
      });
  std::mutex mu;
  std::vector<std::string> events;
  auto [ctx, cancel] = context::WithCancel(env.ctx);
  std::thread watcher([&, ctx = ctx] {
    auto st = env.db.WatchClusters(ctx, {.on_add = [&](const Cluster& c) {
                                     std::lock_guard lock(mu);
                                     events.push_back(c.server + " " + c.name);
                                   }});
    EXPECT_TRUE(st);
  });
  // The outcome is not checked here, because after a timeout the comparison below fails on the
  // missing event. That comparison also shows that the odd object was not reported.
  testenv::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return events.size() >= 2;
      },
      std::chrono::seconds(60));
  cancel();
  watcher.join();
  EXPECT_EQ(events, (std::vector<std::string>{kLocal + " in-cluster", "https://num num"}));
}

}  // namespace
}  // namespace vuvedu::db
