/*
 * Runs hooks through syncs against a fake API server and checks both the reported state and what
 * is left on the cluster. Most tests call Step repeatedly with the same objects, as a caller
 * would, and the fixture carries the state from one step to the next. A hook Job stays running
 * until the test completes it, so the steps before and after CompleteJob show the waiting and the
 * moving on. The checks on finalizers matter because a hook is protected from deletion while the
 * sync still needs its outcome.
 */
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

TEST_F(SyncContextTest, PreSyncHookIsNamedProtectedAndWaitedFor) {
  std::vector<json> objects = {
      ConfigMap("app"),
      HookJob("migrate-", "PreSync", {{"zuzure.redodire.re/hook-delete-policy", "HookSucceeded"}})};
  // The name joins the generateName prefix, the first seven characters of the revision, the phase
  // in lower case and the start time in seconds. None of these change between steps, so each step
  // finds the same Job again.
  const std::string name = "migrate-0123456-presync-1700000000";
  Step(objects);
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for completion of hook batch/Job/" + name);
  json job = Live(json{{"apiVersion", "batch/v1"},
                       {"kind", "Job"},
                       {"metadata", {{"name", name}, {"namespace", "default"}}}});
  ASSERT_FALSE(job.is_null());
  EXPECT_TRUE(hook::HasHookFinalizer(job));
  // The ConfigMap belongs to the later Sync phase and must not exist while the PreSync hook is
  // unfinished.
  EXPECT_TRUE(Live(ConfigMap("app")).is_null());

  Step(objects);  // still running
  EXPECT_EQ(state_.message, "waiting for completion of hook batch/Job/" + name);
  CompleteJob(name);
  // This one step sees the completed hook, applies the ConfigMap and ends the sync.
  Step(objects);
  ASSERT_NE(Result(name, "PreSync"), nullptr) << state_.message;
  EXPECT_EQ(Result(name, "PreSync")->hook_phase, "Succeeded");
  EXPECT_FALSE(Live(ConfigMap("app")).is_null());
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  // Succeeded: the finalizer is gone and the hook is deleted.
  EXPECT_TRUE(server_.api().Get("batch/v1", "Job", "default", name).is_null());
}

// YAML such as `generateName: 2024` is a number: the hook is named as one without a
// generateName would be.
TEST_F(SyncContextTest, HookWithANumberForItsGenerateName) {
  json hook = HookJob("", "PreSync");
  hook["metadata"]["generateName"] = 2024;
  ReconciliationResult rec;
  rec.hooks = {hook};
  // Builds the context directly instead of through Step, because only the task list is examined
  // and nothing is to be applied.
  auto made = NewSyncContext(
      "0123456789abcdef0123456789abcdef01234567", rec, server_.RestConfig(), server_.RestConfig(),
      kubectl_, namespace_, nullptr,
      {WithInitialState("", "", {}, started_at_), WithLogr(log::NewServiceLoggerAdapter(logger_))});
  ASSERT_TRUE(made) << made.error().message();
  auto [tasks, valid] = static_cast<SyncContextImpl*>(made->context.get())->GetSyncTasks();
  EXPECT_TRUE(valid);
  ASSERT_EQ(tasks.Len(), 1u);
  // The number adds no prefix, so the name starts with the short revision.
  EXPECT_EQ(tasks[0]->Name(), "0123456-presync-1700000000");
  made->cleanup();
}

TEST_F(SyncContextTest, FailureRunsSyncFailHooks) {
  // Creating the ConfigMap is refused, which makes the Sync phase fail and brings the SyncFail
  // hook into play.
  server_.api().AddReactor(
      fakekube::FailRequests("POST", "/api/v1/namespaces/default/configmaps", "Forbidden"));
  std::vector<json> objects = {ConfigMap("bad"), HookJob("on-fail-", "SyncFail")};
  Step(objects);
  // The failure is not reported yet: the operation stays running until the SyncFail hook has
  // finished.
  EXPECT_EQ(state_.phase, "Running") << state_.message;
  EXPECT_TRUE(state_.message.starts_with("waiting for completion of hook batch/Job/on-fail-"));
  CompleteJob("on-fail-0123456-syncfail-1700000000");
  // With the hook complete, the operation ends as failed even though the hook itself succeeded.
  // The message gives the reason of the original failure.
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
  // The Job was never completed, so Terminate has to stop a hook that is still running.
  Step(objects, {}, {}, /*terminate=*/true);
  EXPECT_EQ(state_.phase, "Failed");
  EXPECT_EQ(state_.message, "Operation terminated");
  const auto* r = Result("long-0123456-presync-1700000000", "PreSync");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hook_phase, "Failed");
  EXPECT_EQ(r->message, "Terminated");
  // Being gone from the server shows that the finalizer did not hold the Job back.
  EXPECT_TRUE(
      server_.api().Get("batch/v1", "Job", "default", "long-0123456-presync-1700000000").is_null());
}

// An error returned by the wave hook ends the operation in Error, not in Failed, which is the
// phase for unsuccessful tasks.
TEST_F(SyncContextTest, WaveHookErrorEndsInError) {
  Step({ConfigMap("a")}, {WithSyncWaveHook([](const std::string&, int64_t, bool) {
         return std::optional<errors::Error>(errors::Error("boom"));
       })});
  EXPECT_EQ(state_.phase, "Error");
  EXPECT_EQ(state_.message, "SyncWaveHook failed: boom");
}

TEST_F(SyncContextTest, HookFinalizerRemovalRetriesConflicts) {
  std::vector<json> objects = {HookJob("retry-", "PreSync")};
  const std::string name = "retry-0123456-presync-1700000000";
  Step(objects);
  ASSERT_EQ(state_.phase, "Running");
  CompleteJob(name);
  // Updates of the Job are answered with a conflict at first, so taking the finalizer off needs
  // more than one attempt.
  server_.api().AddReactor(fakekube::FailRequests(
      "PUT", "/apis/batch/v1/namespaces/default/jobs/" + name, "Conflict", 2));
  Step(objects);
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  json job = server_.api().Get("batch/v1", "Job", "default", name);
  ASSERT_FALSE(job.is_null());  // the default policy deletes it only before the next creation
  EXPECT_FALSE(hook::HasHookFinalizer(job));
}

TEST_F(SyncContextTest, BeforeHookCreationRecreatesALeftoverHook) {
  json hook = HookJob("", "PreSync");
  hook["metadata"]["name"] = "migrate";
  json leftover = hook;
  // Puts the Job on the server as an earlier sync could have left it: finished, but still carrying
  // the finalizer.
  leftover["metadata"]["finalizers"] = {"zuzure.redodire.re/hook-finalizer"};
  // The recreated hook has the same name, so only the uid can tell the old object from the new
  // one.
  std::string old_uid = server_.api().Create(leftover)["metadata"]["uid"];
  CompleteJob("migrate");
  std::vector<json> objects = {hook, ConfigMap("app")};

  Step(objects);  // the leftover loses its finalizer and is deleted; the step waits for that
  EXPECT_EQ(state_.phase, "Running");
  EXPECT_EQ(state_.message, "waiting for deletion of hook batch/Job/migrate");
  // The step deletes the old Job but does not create the new one yet; that is left to the next
  // step.
  EXPECT_TRUE(server_.api().Get("batch/v1", "Job", "default", "migrate").is_null());

  Step(objects);  // created again
  EXPECT_EQ(state_.message, "waiting for completion of hook batch/Job/migrate");
  json created = server_.api().Get("batch/v1", "Job", "default", "migrate");
  ASSERT_FALSE(created.is_null());
  // A different uid proves that the Job was created anew and the finished leftover was not taken
  // for this sync's result.
  EXPECT_NE(created["metadata"]["uid"], old_uid);
  EXPECT_TRUE(hook::HasHookFinalizer(created));
  EXPECT_TRUE(Live(ConfigMap("app")).is_null());

  CompleteJob("migrate");
  Step(objects);
  EXPECT_EQ(state_.phase, "Succeeded") << state_.message;
  EXPECT_FALSE(Live(ConfigMap("app")).is_null());
  // The policy deletes a hook only before it is created again: this one stays, unprotected.
  EXPECT_FALSE(hook::HasHookFinalizer(server_.api().Get("batch/v1", "Job", "default", "migrate")));
  // Reads the uid through kubectl as well, but only when the call yields output; without it, this
  // check is left out.
  if (auto out = Kubectl("get job migrate -o jsonpath={.metadata.uid}")) {
    EXPECT_EQ(*out, created["metadata"]["uid"]);
  }
}

}  // namespace
}  // namespace vuvedu::engine::sync
