// Pruning: skipped, disabled, confirmed, in reversed waves or last, and how deletes propagate
// to dependents.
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

// Runs the same prune twice, first without and then with the prune setting. Without it the object
// is reported as PruneSkipped and stays in the cluster, and the sync as a whole still succeeds.
TEST_F(SyncContextTest, PruneAndPruneSkipped) {
  server_.api().Create(ConfigMap("old"));
  Step({ConfigMap("keep")}, {}, {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Succeeded");
  ASSERT_NE(Result("old", "Sync"), nullptr);
  EXPECT_EQ(Result("old", "Sync")->status, "PruneSkipped");
  EXPECT_EQ(Result("old", "Sync")->message, "ignored (requires pruning)");
  EXPECT_FALSE(Live(ConfigMap("old")).is_null());

  // Clearing the state makes the next Step a new sync rather than the continuation of the one that
  // just succeeded.
  state_ = {};
  Step({ConfigMap("keep")}, {WithOperationSettings(false, true, false, false)}, {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_EQ(Result("old", "Sync")->status, "Pruned");
  EXPECT_TRUE(Live(ConfigMap("old")).is_null());
}

// A prune awaiting confirmation also holds back "keep", which needs none, because RunTasks returns
// before it creates anything.
TEST_F(SyncContextTest, PruneConfirmationHoldsTheGroupUntilConfirmed) {
  server_.api().Create(ConfigMap("old", SyncOptions("Prune=confirm")));
  std::vector<json> objects = {ConfigMap("keep")};
  for (int step = 0; step < 2; ++step) {  // every step waits again, dry run included
    Step(objects, {WithOperationSettings(false, true, false, false)}, {ConfigMap("old")});
    EXPECT_EQ(state_.phase, "Running");
    EXPECT_EQ(state_.message, "waiting for pruning confirmation of /ConfigMap/old");
    // No result may be recorded while waiting, not even for the objects whose turn has not come.
    EXPECT_TRUE(state_.resources.empty());
    EXPECT_TRUE(Live(ConfigMap("keep")).is_null());
    EXPECT_FALSE(Live(ConfigMap("old")).is_null());
  }
  // The state is not cleared here: confirmation has to release the sync that was already waiting.
  Step(objects, {WithOperationSettings(false, true, false, false), WithPruneConfirmed(true)},
       {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_TRUE(Live(ConfigMap("old")).is_null());
  EXPECT_FALSE(Live(ConfigMap("keep")).is_null());
}

// Inspects the planned tasks without running them, so only the wave numbers are under test.
TEST_F(SyncContextTest, PruneWavesAreReversedAndPruneLastRunsAfterTheLastWave) {
  std::vector<json> live;
  for (auto [name, wave] : {std::pair{"a", "-1"}, {"b", "0"}, {"c", "5"}}) {
    live.push_back(ConfigMap(name, {{"zuzure.redodire.re/sync-wave", wave}}));
  }
  // Targets and live objects are paired by index: a null live object means a creation, a null
  // target means a prune.
  ReconciliationResult rec;
  rec.target.push_back(ConfigMap("keep", {{"zuzure.redodire.re/sync-wave", "2"}}));
  rec.live.push_back(nullptr);
  for (const auto& o : live) {
    rec.target.push_back(nullptr);
    rec.live.push_back(o);
  }
  for (bool prune_last : {false, true}) {
    auto made = NewSyncContext(
        "rev", rec, server_.RestConfig(), server_.RestConfig(), kubectl_, "default", nullptr,
        {WithPruneLast(prune_last), WithLogr(log::NewServiceLoggerAdapter(logger_))});
    ASSERT_TRUE(made);
    auto [tasks, valid] = static_cast<SyncContextImpl*>(made->context.get())->GetSyncTasks();
    EXPECT_TRUE(valid);
    std::map<std::string, int> waves;
    for (const auto& t : tasks) waves[t->Name()] = t->Wave();
    // Prune tasks count among the Sync-phase waves: the last is 5.
    if (prune_last) {
      // With prune last, the three prunes leave their own waves for 5 + 1 = 6, while the creation
      // stays in wave 2.
      EXPECT_EQ(waves, (std::map<std::string, int>{{"a", 6}, {"b", 6}, {"c", 6}, {"keep", 2}}));
    } else {
      // The prunes swap their waves end for end: -1, 0 and 5 become 5, 0 and -1. The creation in
      // wave 2 takes no part in the swap.
      EXPECT_EQ(waves, (std::map<std::string, int>{{"a", 5}, {"b", 0}, {"c", -1}, {"keep", 2}}));
    }
    made->cleanup();
  }
}

// The wave after 2147483647 does not fit in 32 bits. It has to come out as 2147483648, not wrap to
// a negative number that would sort the prune first.
TEST_F(SyncContextTest, PruneLastAfterTheLargestWaveStillRunsLast) {
  ReconciliationResult rec;
  rec.target = {ConfigMap("keep", {{"zuzure.redodire.re/sync-wave", "2147483647"}}), nullptr};
  rec.live = {nullptr, ConfigMap("old")};
  auto made = NewSyncContext(
      "rev", rec, server_.RestConfig(), server_.RestConfig(), kubectl_, "default", nullptr,
      {WithPruneLast(true), WithLogr(log::NewServiceLoggerAdapter(logger_))});
  ASSERT_TRUE(made);
  auto [tasks, valid] = static_cast<SyncContextImpl*>(made->context.get())->GetSyncTasks();
  EXPECT_TRUE(valid);
  ASSERT_EQ(tasks.Len(), 2u);
  EXPECT_EQ(tasks[0]->Name(), "keep");
  EXPECT_EQ(tasks[1]->Name(), "old");
  EXPECT_EQ(tasks[1]->Wave(), int64_t{2147483648});
  made->cleanup();
}

// Checks both the policy sent with the delete and what then becomes of a ReplicaSet owned by the
// deleted Deployment.
TEST_F(SyncContextTest, PrunesPropagateToDependentsByPolicy) {
  struct Case {
    std::string name;
    std::optional<std::string> policy;
    std::string sent;
    bool dependent_kept;
  };
  std::vector<Case> cases = {
      {"default", std::nullopt, "Foreground", false},
      {"background", "Background", "Background", false},
      {"orphan", "Orphan", "Orphan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object returned by Create is kept because the owner reference below needs its uid.
    json deployment = server_.api().Create(Object("apps/v1", "Deployment", c.name));
    json rs = Object("apps/v1", "ReplicaSet", c.name + "-1");
    rs["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"},
                                          {"kind", "Deployment"},
                                          {"name", c.name},
                                          {"uid", deployment["metadata"]["uid"]}}};
    server_.api().Create(rs);
    state_ = {};
    Step({},
         {WithOperationSettings(false, true, false, false), WithPrunePropagationPolicy(c.policy)},
         {deployment});
    EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
    ASSERT_NE(Result(c.name, "Sync"), nullptr);
    EXPECT_EQ(Result(c.name, "Sync")->message, "pruned");
    auto deletes = Requests("DELETE", "/apis/apps/v1/namespaces/default/deployments/" + c.name);
    ASSERT_EQ(deletes.size(), 1u);
    // Parsing with exceptions off turns an empty or malformed body into a non-object, which then
    // counts as no policy in the body.
    json options = json::parse(deletes[0].body, nullptr, false);
    std::string sent = options.is_object() ? options.value("propagationPolicy", "") : "";
    // The API accepts the policy in the request body or as a query parameter, so either place
    // satisfies the test.
    if (sent.empty()) {
      auto q = deletes[0].query.find("propagationPolicy");
      if (q != deletes[0].query.end()) sent = q->second;
    }
    EXPECT_EQ(sent, c.sent);
    // The check on the dependent runs only when the kubectl helper returns output.
    if (auto out = Kubectl("get replicasets -o name")) {
      EXPECT_EQ(out->find("replicaset.apps/" + c.name + "-1") != std::string::npos,
                c.dependent_kept)
          << *out;
    }
  }
}

}  // namespace
}  // namespace vuvedu::engine::sync
