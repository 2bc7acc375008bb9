#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/sync/sync_test_fixture.h"
#include "test/fakekube/inject.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;
using synctest::ConfigMap;
using synctest::HookJob;
using synctest::SyncContextTest;

TEST_F(SyncContextTest, OneWaveAppliesEverythingInOneStep) {
  Step({ConfigMap("a"), ConfigMap("b")});
  EXPECT_EQ(state_.phase, "Succeeded");
  EXPECT_EQ(state_.message, "successfully synced (all tasks run)");
  ASSERT_EQ(state_.resources.size(), 2u);
  EXPECT_EQ(state_.resources[0].status, "Synced");
  EXPECT_EQ(Live(ConfigMap("b"))["data"]["k"], "b");
}

TEST_F(SyncContextTest, NothingToDoSucceeds) {
  Step({});
  EXPECT_EQ(state_.phase, "Succeeded");
  EXPECT_EQ(state_.message, "successfully synced (no more tasks)");
}

TEST_F(SyncContextTest, WavesRunInOrderAcrossSteps) {
  std::vector<json> objects = {ConfigMap("second", {{"zuzure.redodire.re/sync-wave", "1"}}),
                               ConfigMap("first")};
  Step(objects);
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for healthy state of /ConfigMap/first");
  EXPECT_FALSE(Live(ConfigMap("first")).is_null());
  EXPECT_TRUE(Live(ConfigMap("second")).is_null());
  Step(objects);  // first is healthy (no check): wave 1, the last, runs and ends the sync
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_EQ(state_.message, "successfully synced (all tasks run)");
  EXPECT_FALSE(Live(ConfigMap("second")).is_null());
}

TEST_F(SyncContextTest, PruneAndPruneSkipped) {
  server_.api().Create(ConfigMap("old"));
  Step({ConfigMap("keep")}, {}, {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Succeeded");
  ASSERT_NE(Result("old", "Sync"), nullptr);
  EXPECT_EQ(Result("old", "Sync")->status, "PruneSkipped");
  EXPECT_EQ(Result("old", "Sync")->message, "ignored (requires pruning)");
  EXPECT_FALSE(Live(ConfigMap("old")).is_null());

  state_ = {};
  Step({ConfigMap("keep")}, {WithOperationSettings(false, true, false, false)}, {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_EQ(Result("old", "Sync")->status, "Pruned");
  EXPECT_TRUE(Live(ConfigMap("old")).is_null());
}

TEST_F(SyncContextTest, PruneConfirmationWaits) {
  server_.api().Create(ConfigMap("old", {{"zuzure.redodire.re/sync-options", "Prune=confirm"}}));
  Step({ConfigMap("keep")}, {WithOperationSettings(false, true, false, false)}, {ConfigMap("old")});
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message, "one or more objects failed to apply (dry run)");
}

TEST_F(SyncContextTest, DryRunChangesNothing) {
  Step({ConfigMap("a")}, {WithOperationSettings(true, false, false, false)});
  EXPECT_EQ(state_.phase, "Succeeded");
  ASSERT_NE(Result("a", "Sync"), nullptr);
  EXPECT_EQ(Result("a", "Sync")->hook_phase, "Succeeded");
  EXPECT_TRUE(Live(ConfigMap("a")).is_null());
}

TEST_F(SyncContextTest, CreatesTheDestinationNamespace) {
  json cm = ConfigMap("in-team");
  cm["metadata"]["namespace"] = "team";
  ReconciliationResult rec;
  rec.target.push_back(cm);
  rec.live.push_back(nullptr);
  auto made = NewSyncContext(
      "rev", rec, server_.RestConfig(), server_.RestConfig(), kubectl_, "team", nullptr,
      {WithNamespaceModifier([](json& managed, const json*) -> errors::Result<bool> {
         managed["metadata"]["labels"] = {{"owner", "sync"}};
         return true;
       }),
       WithLogr(log::NewServiceLoggerAdapter(logger_))});
  ASSERT_TRUE(made) << made.error().message();
  made->context->Sync();
  auto st = made->context->GetState();
  made->cleanup();
  json ns = server_.api().Get("v1", "Namespace", "", "team");
  ASSERT_FALSE(ns.is_null()) << st.message;
  EXPECT_EQ(ns["metadata"]["labels"]["owner"], "sync");
  EXPECT_NE(st.phase, "Failed") << st.message;
}

TEST_F(SyncContextTest, DefinitionAndItsCustomResourceInOneSync) {
  server_.api().SetCRDEstablishDelay(std::chrono::milliseconds(300));
  json crd = json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1",
    "kind":"CustomResourceDefinition", "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"kind":"Widget","plural":"widgets","singular":"widget"},
      "versions":[{"name":"v1","served":true,"storage":true}]}})");
  json widget = {{"apiVersion", "example.com/v1"},
                 {"kind", "Widget"},
                 {"metadata", {{"name", "w"}, {"namespace", "default"}}},
                 {"spec", {{"size", 1}}}};
  Step({widget, crd});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_FALSE(server_.api().Get("example.com/v1", "Widget", "default", "w").is_null());
}

TEST_F(SyncContextTest, PruneWavesAreReversedAndPruneLastRunsAfterTheLastWave) {
  std::vector<json> live;
  for (auto [name, wave] : {std::pair{"a", "-1"}, {"b", "0"}, {"c", "5"}}) {
    live.push_back(ConfigMap(name, {{"zuzure.redodire.re/sync-wave", wave}}));
  }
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
      EXPECT_EQ(waves, (std::map<std::string, int>{{"a", 6}, {"b", 6}, {"c", 6}, {"keep", 2}}));
    } else {
      EXPECT_EQ(waves, (std::map<std::string, int>{{"a", 5}, {"b", 0}, {"c", -1}, {"keep", 2}}));
    }
    made->cleanup();
  }
}

}  // namespace
}  // namespace vuvedu::engine::sync
