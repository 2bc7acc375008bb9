// `app logs` in core mode, end to end: the built program runs the API server in its own process
// against a fake cluster whose Redis holds the application's resource tree (three pods of two
// workloads), and prints the pods' log streams as the fake API server serves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/redis/client.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/duration/rfc3339.h"

namespace vuvedu::e2e {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using namespace std::chrono_literals;

class CoreLogsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    auto app_state = ClusterAppState(*redis_);
    // Deployment web (two pods through its replica set) and StatefulSet db (one pod).
    v1alpha1::ApplicationTree tree{
        .nodes = {Node("Deployment", "web", "d1"),
                  Node("ReplicaSet", "web-1", "r1", "Deployment", "web"),
                  Pod("web-1-a", "ReplicaSet", "web-1"), Pod("web-1-b", "ReplicaSet", "web-1"),
                  Node("StatefulSet", "db", "s1"), Pod("db-0", "StatefulSet", "db")}};
    ASSERT_TRUE(app_state->SetAppResourcesTree("guestbook", &tree));
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  static v1alpha1::ResourceNode Node(std::string kind, std::string name, std::string uid,
                                     std::string owner_kind = "", std::string owner = "") {
    auto group = [](const std::string& k) { return k == "Pod" ? "" : "apps"; };
    v1alpha1::ResourceNode node;
    node.resource_ref = {.group = group(kind),
                         .version = "v1",
                         .kind = kind,
                         .namespace_ = "default",
                         .name = std::move(name),
                         .uid = std::move(uid)};
    if (!owner.empty()) {
      node.parent_refs.push_back({.group = group(owner_kind),
                                  .version = "v1",
                                  .kind = owner_kind,
                                  .namespace_ = "default",
                                  .name = std::move(owner)});
    }
    return node;
  }

  // A pod stored in the fake cluster, and its node.
  v1alpha1::ResourceNode Pod(const std::string& name, std::string owner_kind, std::string owner) {
    json stored =
        cp_.api().Create({{"apiVersion", "v1"},
                          {"kind", "Pod"},
                          {"metadata", {{"name", name}, {"namespace", "default"}}},
                          {"spec", {{"containers", {{{"name", "main"}, {"image", "busybox"}}}}}},
                          {"status", {{"phase", "Running"}}}});
    return Node("Pod", name, stored["metadata"]["uid"], std::move(owner_kind), std::move(owner));
  }

  // `seconds` from now as RFC 3339 text.
  static std::string Ago(int seconds) {
    return duration::FormatRFC3339(std::chrono::system_clock::now() -
                                   std::chrono::seconds(seconds));
  }

  void Log(const std::string& pod, const std::string& time, const std::string& text) {
    cp_.api().AppendTimedLogs("default", pod, "", {{time, text}});
  }

  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"app", "logs", "guestbook"});
    args.push_back("--core");
    return vuvedu_.Run(args);
  }

  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  Program vuvedu_;
};

// The pods' lines merged in time order, narrowed by resource, text filter and age.
TEST_F(CoreLogsE2E, MergedFilteredAndSince) {
  Log("web-1-a", "2024-05-01T12:00:01Z", "web a starts");
  Log("db-0", "2024-05-01T12:00:00Z", "db starts");
  Log("web-1-b", "2024-05-01T12:00:02Z", "web b error: no config");
  Log("db-0", "2024-05-01T12:00:03Z", "db ERROR: disk full");
  Log("web-1-a", "2024-05-01T12:00:04Z", "web a ready");
  Log("web-1-b", Ago(30), "web b recent");
  Log("db-0", Ago(20), "db recent");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"every pod, in time order",
       {},
       "db starts\nweb a starts\nweb b error: no config\ndb ERROR: disk full\nweb a ready\n"
       "web b recent\ndb recent\n"},
      {"the deployment's pods",
       {"--kind", "Deployment", "--name", "web"},
       "web a starts\nweb b error: no config\nweb a ready\nweb b recent\n"},
      {"a filter, any case",
       {"--filter", "error"},
       "web b error: no config\ndb ERROR: disk full\n"},
      {"a filter matching case", {"--filter", "ERROR", "--match-case"}, "db ERROR: disk full\n"},
      {"an inverted filter",
       {"--filter", "!recent", "--name", "db-0"},
       "db starts\ndb ERROR: disk full\n"},
      {"the last minutes", {"--since-seconds", "600"}, "web b recent\ndb recent\n"},
      // The first line after the time closes the stream and is not printed.
      {"until a time",
       {"--until-time", "2024-05-01T12:00:02Z"},
       "db starts\nweb a starts\nweb b error: no config\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, c.want);
  }
}

// With --follow the program prints what each pod logs later and ends once every pod's stream
// has ended.
TEST_F(CoreLogsE2E, Follow) {
  Log("web-1-a", Ago(5), "web a before");
  auto run = vuvedu_.Start({"app", "logs", "guestbook", "--core", "--follow"});
  ASSERT_TRUE(run);
  // Lines and ends reach only open streams; the program starts its server first.
  if (!testenv::Eventually([&] { return cp_.api().LogStreamsOpened() >= 3; }, 120s)) {
    run->Signal(SIGKILL);
    auto ended = run->Wait();
    FAIL() << "the three log streams did not open: " << ended.out << ended.err;
  }
  cp_.api().AppendLogs("default", "db-0", "", {"db later"});
  cp_.api().AppendLogs("default", "web-1-b", "", {"web b later"});
  for (const std::string pod : {"web-1-a", "web-1-b", "db-0"}) cp_.api().EndLogs("default", pod);
  auto ended = run->Wait(120s);
  ASSERT_TRUE(ended) << "--follow did not end with its streams: " << run->Out() << run->Err();
  const Result& got = *ended;
  std::vector<std::string> lines;
  std::istringstream in(got.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << got.out;
  EXPECT_EQ(lines[0], "web a before");
  // The fake stamps both later lines with the time it took them: they may tie.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::UnorderedElementsAre("db later", "web b later"));
}

}  // namespace
}  // namespace vuvedu::e2e
