/*
 * Checks the ordering and the per-task rules of the sync without a server. The helpers build small
 * JSON objects and wrap them in tasks, which a SyncTasks list then sorts by phase, wave, kind and
 * name. Sorting can also change tasks, moving a namespace or definition ahead of what depends on
 * it, so the tests keep the task pointers and inspect them afterwards.
 */
#include "engine/pkg/sync/sync_task.h"

#include <gtest/gtest.h>

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;

// An empty namespace or annotation set is left out of the metadata altogether.
json TaskObj(const std::string& api_version, const std::string& kind, const std::string& name,
             const std::string& ns = "", json annotations = json::object()) {
  json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!annotations.empty()) o["metadata"]["annotations"] = annotations;
  return o;
}

// Sets only the target, so the task stands for a creation until a test adds a live object.
TaskPtr Task(json target, std::string phase = "Sync") {
  auto t = std::make_shared<SyncTask>();
  t->phase = std::move(phase);
  t->target_obj = NewObject(std::move(target));
  return t;
}

std::vector<std::string> Names(const SyncTasks& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t->Kind() + ":" + t->Name());
  return out;
}

// Each key decides only when the earlier ones tie. "pre" leads through its PreSync phase although
// its wave is 5, and "late" follows with wave -10. The rest share wave 0 and go by kind, with the
// unknown kind Widget last and its names in order, a before b.
TEST(SyncTasksTest, OrderByPhaseWaveKindAndName) {
  SyncTasks tasks(
      {Task(TaskObj("v1", "Widget", "b")), Task(TaskObj("networking.k8s.io/v1", "Ingress", "i")),
       Task(TaskObj("apps/v1", "Deployment", "d")), Task(TaskObj("v1", "Service", "s")),
       Task(TaskObj("v1", "ConfigMap", "c")), Task(TaskObj("v1", "ServiceAccount", "sa")),
       Task(TaskObj("v1", "Namespace", "n")), Task(TaskObj("v1", "Widget", "a")),
       Task(TaskObj("v1", "Pod", "late", "", {{"zuzure.redodire.re/sync-wave", "-10"}})),
       Task(TaskObj("batch/v1", "Job", "pre", "", {{"zuzure.redodire.re/sync-wave", "5"}}),
            "PreSync")});
  tasks.Sort();
  EXPECT_EQ(Names(tasks),
            (std::vector<std::string>{"Job:pre", "Pod:late", "Namespace:n", "ServiceAccount:sa",
                                      "ConfigMap:c", "Service:s", "Deployment:d", "Ingress:i",
                                      "Widget:a", "Widget:b"}));
  // The list spans two phases and several waves, whereas an empty list or a single task is one
  // step.
  EXPECT_TRUE(tasks.MultiStep());
  SyncTasks empty;
  EXPECT_EQ(empty.Phase(), "");
  EXPECT_EQ(empty.Wave(), 0);
  EXPECT_FALSE(empty.MultiStep());
  EXPECT_FALSE(SyncTasks({Task(TaskObj("v1", "Pod", "p"))}).MultiStep());
}

// Sort moves "team" to PreSync wave 2, where the job that lives in it runs, and the kind order
// then puts the namespace first. The definition drops from wave 1 to 0 to join its Widget.
TEST(SyncTasksTest, NamespacesAndDefinitionsArePulledAhead) {
  auto ns = Task(TaskObj("v1", "Namespace", "team"));
  auto job =
      Task(TaskObj("batch/v1", "Job", "migrate", "team", {{"zuzure.redodire.re/sync-wave", "2"}}),
           "PreSync");
  json crd = TaskObj("apiextensions.k8s.io/v1", "CustomResourceDefinition", "widgets.example.com",
                     "", {{"zuzure.redodire.re/sync-wave", "1"}});
  // The group and kind here match the Widget object, which is what ties it to this definition.
  crd["spec"] = {{"group", "example.com"}, {"names", {{"kind", "Widget"}}}};
  auto def = Task(crd);
  auto widget = Task(TaskObj("example.com/v1", "Widget", "w"));
  // Has a live object but no target, so it is a removal and gets no wave override, even though
  // "cm" lives in that namespace.
  auto prune_ns = std::make_shared<SyncTask>();
  prune_ns->phase = "Sync";
  prune_ns->live_obj = NewObject(TaskObj("v1", "Namespace", "other"));
  auto other = Task(TaskObj("v1", "ConfigMap", "cm", "other"));
  SyncTasks tasks({widget, def, ns, job, prune_ns, other});
  tasks.Sort();
  EXPECT_EQ(Names(tasks), (std::vector<std::string>{
                              "Namespace:team", "Job:migrate", "Namespace:other", "ConfigMap:cm",
                              "CustomResourceDefinition:widgets.example.com", "Widget:w"}));
  EXPECT_EQ(ns->phase, "PreSync");
  EXPECT_EQ(ns->Wave(), 2);
  EXPECT_EQ(def->Wave(), 0);
  EXPECT_FALSE(prune_ns->wave_override.has_value());
}

TEST(SyncTasksTest, KeysPhasesAndPolicies) {
  auto t = Task(TaskObj("v1", "ConfigMap", "cm"));
  t->live_obj = NewObject(TaskObj("v1", "ConfigMap", "cm", "default"));
  // The target names no namespace, so the key takes "default" from the live object, while the
  // result key below leaves that part empty.
  EXPECT_EQ(t->ResourceKey().namespace_, "default");
  EXPECT_EQ(t->ResultKey(), "/ConfigMap//cm:Sync");
  EXPECT_EQ(t->String(), "Sync/0 resource /ConfigMap:/cm obj->obj (,,)");

  json hook = TaskObj("batch/v1", "Job", "j", "",
                      {{"zuzure.redodire.re/hook", "PostSync,PreSync,PostSync"}});
  // PostSync is listed twice but comes back once. Sorting keeps the check independent of the
  // returned order.
  auto phases = SyncPhases(hook);
  std::sort(phases.begin(), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"PostSync", "PreSync"}));
  EXPECT_TRUE(
      SyncPhases(TaskObj("v1", "Pod", "p", "", {{"zuzure.redodire.re/hook", "Skip"}})).empty());

  auto h = Task(hook, "PreSync");
  EXPECT_FALSE(h->DeleteBeforeCreation());  // no live object
  h->live_obj = NewObject(hook);
  // Holds without any delete policy on the hook, but only until the operation has started: once a
  // state is set, deleting would remove the running hook.
  EXPECT_TRUE(h->DeleteBeforeCreation());
  h->operation_state = "Running";
  EXPECT_FALSE(h->DeleteBeforeCreation());
  EXPECT_EQ(h->HookType(), "PreSync");
}

TEST(SyncTasksTest, SortsFiveThousandTasksQuickly) {
  std::vector<TaskPtr> list;
  for (int i = 0; i < 5000; ++i) {
    // 7919 shares no factor with 5000, so the numbers are a shuffled run of 0 to 4999 without
    // repeats: i = 1 gives 2919 and i = 2 gives 838.
    list.push_back(Task(TaskObj(
        "v1", i % 3 ? "ConfigMap" : "Secret", "o" + std::to_string(i * 7919 % 5000),
        "ns" + std::to_string(i % 10), {{"zuzure.redodire.re/sync-wave", std::to_string(i % 4)}})));
  }
  SyncTasks tasks(list);
  tasks.Sort();
  // Comparing neighbours is enough, since a sorted list has no task that belongs before its
  // predecessor.
  for (size_t i = 1; i < tasks.Len(); ++i) EXPECT_FALSE(tasks.Less(i, i - 1));
}

}  // namespace
}  // namespace vuvedu::engine::sync
