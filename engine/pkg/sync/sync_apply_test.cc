// How objects are written: apply, server-side apply, replace, create and update, chosen by the
// options and the objects' sync options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_test_fixture.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;
using synctest::ConfigMap;
using synctest::Object;
using synctest::SyncContextTest;
using synctest::SyncOptions;

constexpr char kConfigMaps[] = "/api/v1/namespaces/default/configmaps";

TEST_F(SyncContextTest, WriteChoiceFollowsOptionsAndSyncOptions) {
  struct Case {
    std::string name;
    std::string target_options;  // sync options of the target
    std::string live_options;    // of the live object; no live object when "absent"
    std::vector<SyncOpt> opts;
    std::vector<std::string> writes;  // real (not dry-run) writes to the object, in order
    std::string content_type;         // of the last write
  };
  const std::string smp = "application/strategic-merge-patch+json";
  const std::string ssa = "application/apply-patch+yaml";
  std::vector<Case> cases = {
      {"apply", "", "", {}, {"PATCH"}, smp},
      {"apply-new", "", "absent", {}, {"POST"}, "application/json"},
      {"ssa-by-option", "ServerSideApply=true", "", {}, {"PATCH"}, ssa},
      {"ssa-by-context", "", "", {WithServerSideApply(true)}, {"PATCH"}, ssa},
      {"ssa-refused", "ServerSideApply=false", "", {WithServerSideApply(true)}, {"PATCH"}, smp},
      {"replace", "", "", {WithReplace(true)}, {"PUT"}, "application/json"},
      {"replace-by-live", "", "Replace=true", {}, {"PUT"}, "application/json"},
      {"replace-new", "Replace=true", "absent", {}, {"POST"}, "application/json"},
      {"replace-forced", "Replace=true,Force=true", "", {}, {"DELETE", "POST"}, "application/json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old_uid;
    if (c.live_options != "absent") {
      json live =
          ConfigMap(c.name, c.live_options.empty() ? json::object() : SyncOptions(c.live_options));
      live["data"]["k"] = "old";
      old_uid = server_.api().Create(live)["metadata"]["uid"];
    }
    state_ = {};
    ClearRequests();
    c.opts.push_back(WithServerSideApplyManager("vorn"));
    Step({ConfigMap(c.name,
                    c.target_options.empty() ? json::object() : SyncOptions(c.target_options))},
         c.opts);
    EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
    ASSERT_NE(Result(c.name, "Sync"), nullptr);
    EXPECT_EQ(Result(c.name, "Sync")->status, "Synced");

    std::string path = kConfigMaps + ("/" + c.name);
    std::vector<std::pair<std::string, std::string>> writes;
    std::lock_guard lock(requests_mu_);
    for (const auto& r : requests_) {
      bool to_object = r.path == path || (r.method == "POST" && r.path == kConfigMaps);
      if (r.method == "GET" || !to_object || r.query.contains("dryRun")) continue;
      writes.emplace_back(r.method, r.content_type.substr(0, r.content_type.find(';')));
    }
    std::vector<std::string> methods;
    for (const auto& [m, _] : writes) methods.push_back(m);
    EXPECT_EQ(methods, c.writes);
    if (!writes.empty()) {
      EXPECT_EQ(writes.back().second, c.content_type);
    }
    json now = server_.api().Get("v1", "ConfigMap", "default", c.name);
    EXPECT_EQ(now["data"]["k"], c.name);
    if (c.name == "replace-forced") {
      EXPECT_NE(now["metadata"]["uid"], old_uid);
    }
  }
}

// A step whose live objects come from the live state cache writes without reading first, and
// reads the object after all when the cluster answers that the cache was behind.
TEST_F(SyncContextTest, ApplyFromTheCacheRefetchesWhatTheCacheMissed) {
  enum class Cached { kAbsent, kCurrent, kOlder, kAsWanted };
  struct Case {
    std::string name;
    bool exists;  // on the cluster when the step runs
    Cached cached;
    std::vector<std::string> writes;  // real writes to the object, in order
    int gets;                         // reads of the object
  };
  const std::vector<Case> cases = {
      {"new", false, Cached::kAbsent, {"POST"}, 0},
      {"created-since", true, Cached::kAbsent, {"POST", "PATCH"}, 1},
      {"current", true, Cached::kCurrent, {"PATCH"}, 0},
      {"changed-since", true, Cached::kOlder, {"PATCH", "PATCH"}, 1},
      {"as-wanted", true, Cached::kAsWanted, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json target = ConfigMap(c.name);  // data k: <name>
    json cached;
    if (c.exists) {
      json live = ConfigMap(c.name);
      live["data"]["k"] = "old";
      if (c.cached == Cached::kAsWanted) live = ConfigMap(c.name);
      // Applied once, so that it carries the last-applied configuration a later apply diffs.
      Step({live});
      ASSERT_EQ(state_.phase, "Succeeded") << state_.message;
      cached = Live(live);
      if (c.cached == Cached::kOlder) {
        // Someone else changes the object after the cache saw it.
        json changed = cached;
        changed["metadata"]["labels"] = {{"owner", "someone-else"}};
        auto updated = server_.Client()
                           ->Resource({"", "v1", "configmaps"})
                           .Namespace("default")
                           .Update(context::Background(), changed);
        ASSERT_TRUE(updated) << updated.error().message();
      }
      if (c.cached == Cached::kAbsent) cached = json();
    }
    state_ = {};
    ClearRequests();
    StepFrom({target}, {cached});
    EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
    ASSERT_NE(Result(c.name, "Sync"), nullptr);
    EXPECT_EQ(Result(c.name, "Sync")->status, "Synced") << Result(c.name, "Sync")->message;

    const std::string path = kConfigMaps + ("/" + c.name);
    std::vector<std::string> writes;
    int gets = 0;
    {
      std::lock_guard lock(requests_mu_);
      for (const auto& r : requests_) {
        if (r.method == "GET" && r.path == path) ++gets;
        bool to_object = r.path == path || (r.method == "POST" && r.path == kConfigMaps);
        if (r.method == "GET" || !to_object || r.query.contains("dryRun")) continue;
        writes.push_back(r.method);
      }
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(gets, c.gets);
    json now = server_.api().Get("v1", "ConfigMap", "default", c.name);
    EXPECT_EQ(now["data"]["k"], c.name);
    if (c.cached == Cached::kOlder) {
      EXPECT_EQ(now["metadata"]["labels"]["owner"], "someone-else");
    }
  }
}

TEST_F(SyncContextTest, ReplacingANamespaceUpdatesItAtItsResourceVersion) {
  json live = server_.api().Create(Object("v1", "Namespace", "team", ""));
  json ns = Object("v1", "Namespace", "team", "");
  ns["metadata"]["labels"] = {{"tier", "gold"}};
  Step({ns}, {WithReplace(true)});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  ASSERT_NE(Result("team", "Sync"), nullptr);
  EXPECT_EQ(Result("team", "Sync")->message, "Namespace/team updated");
  auto puts = Requests("PUT", "/api/v1/namespaces/team");
  ASSERT_EQ(puts.size(), 2u);  // the dry run is an update with dryRun=All
  EXPECT_TRUE(puts[0].query.contains("dryRun"));
  EXPECT_FALSE(puts[1].query.contains("dryRun"));
  EXPECT_EQ(json::parse(puts[1].body)["metadata"]["resourceVersion"],
            live["metadata"]["resourceVersion"]);
  if (auto out = Kubectl("get namespace team -o jsonpath={.metadata.labels.tier}")) {
    EXPECT_EQ(*out, "gold");
  }
}

}  // namespace
}  // namespace vuvedu::engine::sync
