// Steps of plain syncs: one wave, several waves, nothing to do, a dry run, a definition with its
// custom resource.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_test_fixture.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;
using synctest::ConfigMap;
using synctest::SyncContextTest;

// Neither object has a wave annotation, so both fall into the same wave. As it is also the last,
// the sync ends without a second step.
TEST_F(SyncContextTest, OneWaveAppliesEverythingInOneStep) {
  Step({ConfigMap("a"), ConfigMap("b")});
  EXPECT_EQ(state_.phase, "Succeeded");
  EXPECT_EQ(state_.message, "successfully synced (all tasks run)");
  ASSERT_EQ(state_.resources.size(), 2u);
  EXPECT_EQ(state_.resources[0].status, "Synced");
  // Reads the object back from the server, so the result is checked against the cluster and not
  // only against the reported state.
  EXPECT_EQ(Live(ConfigMap("b"))["data"]["k"], "b");
}

// An empty task list ends with its own message, different from the one after tasks have run.
TEST_F(SyncContextTest, NothingToDoSucceeds) {
  Step({});
  EXPECT_EQ(state_.phase, "Succeeded");
  EXPECT_EQ(state_.message, "successfully synced (no more tasks)");
}

TEST_F(SyncContextTest, WavesRunInOrderAcrossSteps) {
  // The later wave is listed first, so the order seen below comes from the annotation and not from
  // the input.
  std::vector<json> objects = {ConfigMap("second", {{"zuzure.redodire.re/sync-wave", "1"}}),
                               ConfigMap("first")};
  Step(objects);
  // The step stops after wave 0 because another wave remains, even though a ConfigMap has nothing
  // to wait for.
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for healthy state of /ConfigMap/first");
  EXPECT_FALSE(Live(ConfigMap("first")).is_null());
  EXPECT_TRUE(Live(ConfigMap("second")).is_null());
  Step(objects);  // first is healthy (no check): wave 1, the last, runs and ends the sync
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_EQ(state_.message, "successfully synced (all tasks run)");
  EXPECT_FALSE(Live(ConfigMap("second")).is_null());
}

TEST_F(SyncContextTest, DryRunChangesNothing) {
  Step({ConfigMap("a")}, {WithOperationSettings(true, false, false, false)});
  EXPECT_EQ(state_.phase, "Succeeded");
  // A dry run still records a result for each task, though the object never reaches the server.
  ASSERT_NE(Result("a", "Sync"), nullptr);
  EXPECT_EQ(Result("a", "Sync")->hook_phase, "Succeeded");
  EXPECT_TRUE(Live(ConfigMap("a")).is_null());
}

TEST_F(SyncContextTest, DefinitionAndItsCustomResourceInOneSync) {
  // The definition becomes established only after a delay, so the sync has to wait for it before
  // it can create the Widget.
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
  // The custom resource is passed ahead of its definition; the sync must reorder them to succeed
  // within a single step.
  Step({widget, crd});
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_FALSE(server_.api().Get("example.com/v1", "Widget", "default", "w").is_null());
}

}  // namespace
}  // namespace vuvedu::engine::sync
