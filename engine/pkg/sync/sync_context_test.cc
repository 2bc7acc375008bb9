#include "engine/pkg/sync/sync_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/utils/kube/resource_key.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;

json ConfigMap(const std::string& name, json annotations = json::object()) {
  json o = {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"data", {{"k", name}}}};
  if (!annotations.empty()) o["metadata"]["annotations"] = annotations;
  return o;
}

json HookJob(const std::string& generate_name, const std::string& types,
             json extra_annotations = json::object()) {
  json annotations = {{"zuzure.redodire.re/hook", types}};
  annotations.update(extra_annotations);
  json job = json::parse(R"({"apiVersion": "batch/v1", "kind": "Job",
      "metadata": {"namespace": "default"},
      "spec": {"template": {"spec": {"restartPolicy": "Never",
               "containers": [{"name": "c", "image": "busybox:1.36"}]}}}})");
  job["metadata"]["generateName"] = generate_name;
  job["metadata"]["annotations"] = annotations;
  return job;
}

class SyncContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.SetOutput(&log_);
    logger_.SetLevel(log::Level::kInfo);
    kubectl_ = std::make_shared<kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(logger_),
                                                     tracing::Nop());
  }

  json Live(const json& obj) {
    return server_.api().Get(obj["apiVersion"], obj["kind"], obj["metadata"].value("namespace", ""),
                             obj["metadata"]["name"]);
  }

  // One step: pairs the targets with what the cluster holds now (plus `extra_live`), builds a
  // context from the stored state and calls Sync (or Terminate).
  void Step(const std::vector<json>& objects, std::vector<SyncOpt> opts = {},
            const std::vector<json>& extra_live = {}, bool terminate = false) {
    ReconciliationResult rec;
    for (const auto& o : objects) {
      if (hook::IsHook(o)) {
        rec.hooks.push_back(o);
        continue;
      }
      rec.target.push_back(o);
      rec.live.push_back(Live(o));
    }
    for (const auto& o : extra_live) {
      rec.target.push_back(nullptr);
      rec.live.push_back(Live(o));
    }
    // Live hooks come back as unclaimed live objects, as the reconciliation lists them.
    for (const auto& job : server_.api().List("jobs.batch")) {
      rec.target.push_back(nullptr);
      rec.live.push_back(job);
    }
    opts.insert(opts.begin(),
                WithInitialState(state_.phase, state_.message, state_.resources, started_at_));
    opts.push_back(WithLogr(log::NewServiceLoggerAdapter(logger_)));
    auto made =
        NewSyncContext("0123456789abcdef0123456789abcdef01234567", rec, server_.RestConfig(),
                       server_.RestConfig(), kubectl_, "default", nullptr, opts);
    ASSERT_TRUE(made) << made.error().message();
    if (terminate) {
      made->context->Terminate();
    } else {
      made->context->Sync();
    }
    state_ = made->context->GetState();
    made->cleanup();
  }

  const common::ResourceSyncResult* Result(const std::string& name, const std::string& phase) {
    for (const auto& r : state_.resources) {
      if (r.resource_key.name == name && r.sync_phase == phase) return &r;
    }
    return nullptr;
  }

  void CompleteJob(const std::string& name, const std::string& condition = "Complete") {
    json job = server_.api().Get("batch/v1", "Job", "default", name);
    ASSERT_FALSE(job.is_null()) << name;
    job["status"] = {
        {"conditions", {{{"type", condition}, {"status", "True"}, {"message", "done"}}}}};
    auto updated = server_.Client()
                       ->Resource({"batch", "v1", "jobs"})
                       .Namespace("default")
                       .UpdateStatus(context::Background(), job);
    ASSERT_TRUE(updated) << updated.error().message();
  }

  fakekube::Server server_;
  log::Logger logger_;
  std::ostringstream log_;
  std::shared_ptr<kubectl::KubectlCmd> kubectl_;
  SyncState state_;
  std::chrono::system_clock::time_point started_at_{std::chrono::seconds(1700000000)};
};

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

TEST_F(SyncContextTest, PreSyncHookIsNamedProtectedAndWaitedFor) {
  std::vector<json> objects = {
      ConfigMap("app"),
      HookJob("migrate-", "PreSync", {{"zuzure.redodire.re/hook-delete-policy", "HookSucceeded"}})};
  const std::string name = "migrate-0123456-presync-1700000000";
  Step(objects);
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for completion of hook batch/Job/" + name);
  json job = Live(json{{"apiVersion", "batch/v1"},
                       {"kind", "Job"},
                       {"metadata", {{"name", name}, {"namespace", "default"}}}});
  ASSERT_FALSE(job.is_null());
  EXPECT_TRUE(hook::HasHookFinalizer(job));
  EXPECT_TRUE(Live(ConfigMap("app")).is_null());

  Step(objects);  // still running
  EXPECT_EQ(state_.message, "waiting for completion of hook batch/Job/" + name);
  CompleteJob(name);
  Step(objects);
  ASSERT_NE(Result(name, "PreSync"), nullptr) << state_.message;
  EXPECT_EQ(Result(name, "PreSync")->hook_phase, "Succeeded");
  EXPECT_FALSE(Live(ConfigMap("app")).is_null());
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  // Succeeded: the finalizer is gone and the hook is deleted.
  EXPECT_TRUE(server_.api().Get("batch/v1", "Job", "default", name).is_null());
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

TEST_F(SyncContextTest, FailureRunsSyncFailHooks) {
  server_.api().AddReactor(
      fakekube::FailRequests("POST", "/api/v1/namespaces/default/configmaps", "Forbidden"));
  std::vector<json> objects = {ConfigMap("bad"), HookJob("on-fail-", "SyncFail")};
  Step(objects);
  EXPECT_EQ(state_.phase, "Running") << state_.message;
  EXPECT_TRUE(state_.message.starts_with("waiting for completion of hook batch/Job/on-fail-"));
  CompleteJob("on-fail-0123456-syncfail-1700000000");
  Step(objects);
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_TRUE(state_.message.starts_with(
      "one or more synchronization tasks completed unsuccessfully, reason: "))
      << state_.message;
}

TEST_F(SyncContextTest, TerminateStopsRunningHooks) {
  std::vector<json> objects = {HookJob("long-", "PreSync"), ConfigMap("app")};
  Step(objects);
  ASSERT_EQ(state_.phase, "Running");
  Step(objects, {}, {}, /*terminate=*/true);
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message, "Operation terminated");
  const auto* r = Result("long-0123456-presync-1700000000", "PreSync");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hook_phase, "Failed");
  EXPECT_EQ(r->message, "Terminated");
  EXPECT_TRUE(
      server_.api().Get("batch/v1", "Job", "default", "long-0123456-presync-1700000000").is_null());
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

TEST_F(SyncContextTest, WaveHookErrorEndsInError) {
  Step({ConfigMap("a")}, {WithSyncWaveHook([](const std::string&, int, bool) {
         return std::optional<errors::Error>(errors::Error("boom"));
       })});
  EXPECT_EQ(state_.phase, "Error");
  EXPECT_EQ(state_.message, "SyncWaveHook failed: boom");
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

TEST_F(SyncContextTest, HookFinalizerRemovalRetriesConflicts) {
  std::vector<json> objects = {HookJob("retry-", "PreSync")};
  const std::string name = "retry-0123456-presync-1700000000";
  Step(objects);
  ASSERT_EQ(state_.phase, "Running");
  CompleteJob(name);
  server_.api().AddReactor(fakekube::FailRequests(
      "PUT", "/apis/batch/v1/namespaces/default/jobs/" + name, "Conflict", 2));
  Step(objects);
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  json job = server_.api().Get("batch/v1", "Job", "default", name);
  ASSERT_FALSE(job.is_null());  // the default policy deletes it only before the next creation
  EXPECT_FALSE(hook::HasHookFinalizer(job));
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
