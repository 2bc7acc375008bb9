// One step of a sync, and running a list of tasks against the cluster.
#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/utils/kube/kube.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::sync {
namespace {

// Joins the tasks' messages with commas and no spaces, so "a" and "b" give "a,b". An empty list
// gives an empty string.
std::string JoinDistinctMessages(const SyncTasks& tasks) {
  std::string out;
  for (const auto& m : tasks.Map([](const SyncTask& t) { return t.message; })) {
    if (!out.empty()) out += ",";
    out += m;
  }
  return out;
}

// A null object has no options, so callers can pass the live object of a resource that does not
// exist yet.
bool HasSyncOption(const ObjectPtr& obj, std::string_view option) {
  return obj && resource::HasAnnotationOption(*obj, common::kAnnotationSyncOptions, option);
}

// Adds every field of `from` to the field set `into` (both in the FieldsV1 form).
void UnionFields(nlohmann::json& into, const nlohmann::json& from) {
  // Recursion ends here. An existing object is kept when `from` is not an object, while a
  // non-object `into` is replaced by `from`.
  if (!into.is_object() || !from.is_object()) {
    if (!into.is_object()) into = from;
    return;
  }
  for (const auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it == into.end()) {
      into[key] = value;
    } else {
      // Both sides have the key, so their children are merged. For example, {"f:data": {"f:a":
      // {}}} and {"f:data": {"f:b": {}}} give one "f:data" holding both fields.
      UnionFields(*it, value);
    }
  }
}

}  // namespace

// Rewrites the managedFields list so that the client-side manager's Update entries become part of
// one Apply entry of the server-side manager. A later server-side apply can then remove fields
// that are no longer in the target, because its manager owns them. Entries of other managers keep
// their content and relative order, and the input comes back unchanged when it is no array or has
// no client-side entry.
nlohmann::json UpgradeManagedFields(const nlohmann::json& entries, const std::string& csa_manager,
                                    const std::string& ssa_manager) {
  if (!entries.is_array()) return entries;
  auto is = [](const nlohmann::json& e, const std::string& manager, std::string_view operation) {
    return jsonread::StringView(e, "manager") == manager &&
           jsonread::StringView(e, "operation") == operation;
  };
  // The entry that ends up as the server-side manager's: its own Apply entry, or else the first
  // client-side entry, in its place.
  const nlohmann::json* target = nullptr;
  bool has_csa = false;
  for (const auto& e : entries) {
    // A server-side Apply entry displaces a client-side one chosen earlier, but not another Apply
    // entry, so the first Apply entry wins wherever it stands in the list.
    if (is(e, ssa_manager, "Apply") && (target == nullptr || !is(*target, ssa_manager, "Apply"))) {
      target = &e;
    }
    if (is(e, csa_manager, "Update")) {
      has_csa = true;
      if (target == nullptr) target = &e;
    }
  }
  // Past this point `target` is set, since the loop picks a client-side entry when nothing better
  // was found.
  if (!has_csa) return entries;
  // Field sets of another API version do not name the same paths: only the client-side entry
  // of the target's version is merged. Every client-side entry goes.
  const std::string_view api_version = jsonread::StringView(*target, "apiVersion");
  nlohmann::json fields = jsonread::Object(*target, "fieldsV1");
  for (const auto& e : entries) {
    // The target is told apart by address, not by content. It may itself be a client-side entry,
    // and its fields are already in `fields`.
    if (&e != target && is(e, csa_manager, "Update") &&
        jsonread::StringView(e, "apiVersion") == api_version) {
      UnionFields(fields, jsonread::Object(e, "fieldsV1"));
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    // This test has to come before the one that drops client-side entries, or a target that was
    // itself a client-side entry would be lost together with its fields.
    if (&e == target) {
      nlohmann::json entry = e;
      entry["manager"] = ssa_manager;
      entry["operation"] = "Apply";
      entry["fieldsV1"] = fields;
      out.push_back(std::move(entry));
    } else if (!is(e, csa_manager, "Update")) {
      out.push_back(e);
    }
  }
  return out;
}

// Calls `work` once for each index below `count`, on at most kMaxConcurrentTasks threads, and
// returns the numerically largest of `start` and the results. RunState's numeric order is
// therefore its order of severity. A failure does not stop the remaining indices. Calls may
// overlap, so `work` has to cope with running concurrently, and with a `count` of zero `start` is
// returned as is.
RunState RunBatch(RunState start, size_t count, const std::function<RunState(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<int> worst{static_cast<int>(start)};
  auto worker = [&] {
    // fetch_add hands each index to a single worker. Workers take the next free index when they
    // finish one, so a slow task does not hold up a fixed share of the others.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      int state = static_cast<int>(work(i));
      int seen = worst.load();
      // A failed exchange reloads `seen`, so the loop ends once this state is stored or another
      // thread has stored one at least as large. A plain store could overwrite a worse state with
      // a milder one.
      while (state > seen && !worst.compare_exchange_weak(seen, state)) {
      }
    }
  };
  size_t threads = std::min(count, kMaxConcurrentTasks);
  // A single task runs on the calling thread, with no pool.
  if (threads <= 1) {
    worker();
  } else {
    // The jthreads join when the pool leaves this block, so `worst` is final when it is read
    // below.
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  }
  return static_cast<RunState>(worst.load());
}

// Advances the sync by one step and returns without waiting for the cluster; a sync that is left
// running needs further calls. The first step also does a dry run. Each step then updates the
// running tasks, waits if some are unfinished or objects are still being deleted, handles
// failures, and finally runs the next phase and wave. The order matters: new work starts only
// after the earlier work is known to be complete and successful.
void SyncContextImpl::Sync() {
  log.Info("Syncing", "skipHooks", skip_hooks, "started", Started());
  auto [tasks, valid] = GetSyncTasks();
  if (!valid) {
    SetOperationPhase(common::kOperationFailed, "one or more synchronization tasks are not valid");
    return;
  }

  // The dry run belongs to the start of the sync; once it counts as started, later steps go
  // straight to the real work.
  if (Started()) {
    log.Info("Tasks", "tasks", tasks.String());
  } else {
    SyncTasks dry_run_tasks = tasks;
    if (TaskPtr ns_task = GetNamespaceCreationTask(tasks)) {
      log.Info("Creating namespace", "task", ns_task->String());
      // The namespace is applied ahead of the dry run, so that objects meant to live in it can be
      // checked against an existing namespace. RunTasks still turns this into a dry run when the
      // whole sync is one.
      if (RunTasks(SyncTasks({ns_task}), false) == RunState::kFailed) {
        ExecuteSyncFailPhase({}, SyncTasks({ns_task}), "the namespace failed to apply");
        return;
      }
      // Both lists point to the same task objects, so comparing addresses removes just the
      // namespace task that has been applied.
      dry_run_tasks = tasks.Filter([&](const SyncTask& t) { return &t != ns_task.get(); });
    }
    if (apply_out_of_sync_only) dry_run_tasks = FilterOutOfSyncTasks(dry_run_tasks);
    log.Info("Tasks (dry-run)", "tasks", dry_run_tasks.String());
    // A dry run held by a prune awaiting confirmation is not a failure: the real run waits too.
    if (RunTasks(dry_run_tasks, true) == RunState::kFailed) {
      SetOperationPhase(common::kOperationFailed, "one or more objects failed to apply (dry run)");
      return;
    }
  }

  // Settles tasks left running by earlier steps. Hooks are judged by their operation phase, other
  // objects by their health.
  for (const auto& task : tasks) {
    if (!task->Running() || !task->live_obj) continue;
    if (task->IsHook()) {
      auto hp = GetOperationPhase(*task->live_obj);
      if (!hp) {
        SetResourceResult(*task, task->sync_status, common::kOperationError,
                          "failed to get resource health: " + hp.error().message());
      } else {
        SetResourceResult(*task, task->sync_status, hp->phase, hp->message);
      }
      continue;
    }
    auto h = health::GetResourceHealth(*task->live_obj, health_override.get());
    // With no health verdict the task stays running and is assessed again on the next step.
    if (h.error) continue;
    if (log.V(1).Enabled())
      log.V(1).Info("attempting to update health of running task", "task", task->String(),
                    "healthStatus", h.health ? h.health->status : std::string());
    // Kinds without a health notion count as done once applied. Statuses other than Healthy and
    // Degraded, such as Progressing, record nothing and leave the task running.
    if (!h.health) {
      SetResourceResult(*task, task->sync_status, common::kOperationSucceeded, task->message);
    } else if (h.health->status == "Healthy") {
      SetResourceResult(*task, task->sync_status, common::kOperationSucceeded, h.health->message);
    } else if (h.health->status == "Degraded") {
      SetResourceResult(*task, task->sync_status, common::kOperationFailed, h.health->message);
    }
  }

  // Running hooks are always waited for, but ordinary objects only when the sync has several
  // steps, where a later one may depend on their health.
  bool multi_step = tasks.MultiStep();
  SyncTasks waiting =
      tasks.Filter([&](const SyncTask& t) { return t.Running() && (t.IsHook() || multi_step); });
  if (!waiting.Empty()) {
    for (const auto& t : waiting) {
      if (t->live_obj) continue;
      auto got = GetResource(*t);
      if (got) continue;
      // The task was applied, yet the object is gone, so it can never become healthy. Recording an
      // error here ends the wait, whereas an object that is found but not yet in the live state
      // simply keeps waiting.
      if (vuvedu::kube::IsNotFound(got.error())) {
        SetResourceResult(*t, common::kResultSyncFailed, common::kOperationError,
                          gofmt::Sprintf("Resource %s/%s/%s is missing, it might have been deleted",
                                         t->Group(), t->Kind(), t->Name()));
      } else {
        SetResourceResult(*t, t->sync_status, common::kOperationError,
                          "Failed to get live resource " + got.error().message());
      }
    }
    // The step ends as running even if an error was just recorded; the check for unsuccessful
    // tasks further down acts on it in a later step.
    SetRunningPhase(waiting, false);
    return;
  }

  // A prune is reported as pruned once its delete is accepted, but finalizers or foreground
  // deletion can keep the object around. The next wave must not start until it is really gone.
  SyncTasks deleting = tasks.Filter([](const SyncTask& t) {
    return t.Pruned() && t.live_obj &&
           vuvedu::kube::MetadataField(*t.live_obj, "deletionTimestamp") &&
           !vuvedu::kube::MetadataField(*t.live_obj, "deletionTimestamp")->is_null();
  });
  if (!deleting.Empty()) {
    SetRunningPhase(deleting, true);
    return;
  }

  // The finalizer keeps a completed hook from disappearing before its result is read. It has to
  // come off before the hooks are deleted below, or they would stay in the terminating state.
  for (const auto& t : tasks) {
    if (!t->IsHook() || !t->Completed()) continue;
    if (auto st = RemoveHookFinalizer(*t); !st) {
      SetResourceResult(*t, t->sync_status, common::kOperationError,
                        "Failed to remove hook finalizer: " + st.error().message());
    }
  }

  // Both deletion lists leave out hooks that are still running, and hooks without a live object,
  // which have nothing to delete.
  SyncTasks delete_on_success = tasks.Filter([](const SyncTask& t) {
    return t.IsHook() && t.live_obj && !t.Running() &&
           t.HasHookDeletePolicy(common::kHookDeletePolicyHookSucceeded);
  });
  SyncTasks delete_on_failure = tasks.Filter([](const SyncTask& t) {
    return t.IsHook() && t.live_obj && !t.Running() &&
           t.HasHookDeletePolicy(common::kHookDeletePolicyHookFailed);
  });

  // SyncFail hooks are set apart so that they run only after a failure and their own results do
  // not count as failures of the regular tasks.
  auto [sync_fail_tasks, regular] =
      tasks.Split([](const SyncTask& t) { return t.phase == common::kSyncPhaseSyncFail; });
  SyncTasks failed =
      regular.Filter([](const SyncTask& t) { return t.sync_status == common::kResultSyncFailed; });
  // Any unsuccessful regular task stops the sync here, so the remaining waves are not started.
  if (regular.Any([](const SyncTask& t) { return t.Completed() && !t.Successful(); })) {
    DeleteHooks(delete_on_failure);
    ExecuteSyncFailPhase(sync_fail_tasks, failed,
                         "one or more synchronization tasks completed unsuccessfully");
    return;
  }

  log.V(1).Info("Filtering out non-pending tasks");
  SyncTasks remaining = regular.Filter([](const SyncTask& t) { return t.Pending(); });
  if (apply_out_of_sync_only) remaining = FilterOutOfSyncTasks(remaining);
  // Everything left was either done or dropped as unmodified. Hooks with the success policy are
  // deleted only now, when the outcome is settled.
  if (remaining.Empty()) {
    DeleteHooks(delete_on_success);
    SetOperationPhase(common::kOperationSucceeded, "successfully synced (no more tasks)");
    return;
  }

  std::string cur_phase = remaining.Phase();
  int64_t cur_wave = remaining.Wave();
  // Both the phase and the wave have to be the last. With waves 0 and 5 left in one phase, this is
  // false for 0 and true for 5.
  bool final_wave = cur_phase == remaining.LastPhase() && cur_wave == remaining.LastWave();
  log.V(1).Info("Filtering tasks in correct phase and wave", "phase", cur_phase, "wave", cur_wave,
                "tasks", remaining.String(), "syncFailTasks", sync_fail_tasks.String());
  auto [group, rest] = remaining.Split(
      [&](const SyncTask& t) { return t.phase == cur_phase && t.Wave() == cur_wave; });

  SetOperationPhase(common::kOperationRunning, "one or more tasks are running");
  if (log.V(1).Enabled()) log.V(1).Info("Wet-run", "tasks", group.String());
  RunState state = RunTasks(group, false);

  // The hook is also called when the group is pending, not only when it succeeded. If it returns
  // an error, the group's hooks are terminated and the sync ends in error.
  if (sync_wave_hook && state != RunState::kFailed) {
    if (auto err = sync_wave_hook(cur_phase, cur_wave, final_wave)) {
      TerminateHooksPreemptively(group.Filter([](const SyncTask& t) { return t.IsHook(); }));
      SetOperationPhase(common::kOperationError, "SyncWaveHook failed: " + err->message());
      log.Error(*err, "SyncWaveHook failed");
      return;
    }
  }

  switch (state) {
    case RunState::kFailed: {
      // The statuses are read again from the group because RunTasks has just changed them; the
      // earlier `failed` list predates this run.
      SyncTasks failed_now = group.Filter(
          [](const SyncTask& t) { return t.sync_status == common::kResultSyncFailed; });
      SyncTasks running_now = group.Filter([](const SyncTask& t) { return t.Running(); });
      // Objects or hooks that did start are still waited for, so the operation stays running
      // despite the failure. SyncFail hooks started here join that wait.
      if (!running_now.Empty()) {
        if (!sync_fail_tasks.Empty()) {
          if (!ExecuteSyncFailPhase(sync_fail_tasks, failed_now,
                                    "one or more objects failed to apply")) {
            running_now.Append(sync_fail_tasks);
          }
        }
        SetRunningPhase(running_now, false);
      } else if (ExecuteSyncFailPhase(sync_fail_tasks, failed_now,
                                      "one or more objects failed to apply")) {
        // Hooks with the failure policy are deleted only once the operation has ended, not while
        // SyncFail hooks are still to finish.
        DeleteHooks(delete_on_failure);
      }
      break;
    }
    case RunState::kSuccessful:
      // Without hooks in the last group nothing needs waiting for, so the sync succeeds at once,
      // without checking the health of what it just applied. Otherwise the next step judges the
      // group.
      if (rest.Empty() && !group.Any([](const SyncTask& t) { return t.IsHook(); })) {
        DeleteHooks(delete_on_success);
        SetOperationPhase(common::kOperationSucceeded, "successfully synced (all tasks run)");
      } else {
        SetRunningPhase(group, false);
      }
      break;
    // Pending means that the group waits for a deletion or for confirmation of a prune, so only
    // those tasks are named in the running message.
    case RunState::kPending:
      SetRunningPhase(group.Filter([](const SyncTask& t) {
        return t.DeleteBeforeCreation() || (t.IsPrune() && t.Pending());
      }),
                      true);
      break;
  }
}

// Handles the end of a failed sync. Returns true when the operation has been marked failed, and
// false when SyncFail hooks were started and a later step has to finish the job. Callers delete
// hooks or extend the wait depending on this.
bool SyncContextImpl::ExecuteSyncFailPhase(const SyncTasks& sync_fail_tasks,
                                           const SyncTasks& failed, const std::string& msg) {
  std::string error_message = msg;
  // With failures "a" and "b" the message ends in ", reason: a,b".
  if (!failed.Empty()) error_message += ", reason: " + JoinDistinctMessages(failed);
  if (sync_fail_tasks.Empty()) {
    SetOperationPhase(common::kOperationFailed, error_message);
    return true;
  }
  // The operation is marked failed even when every SyncFail hook succeeded: the hooks react to the
  // failure and do not undo it.
  if (sync_fail_tasks.All([](const SyncTask& t) { return t.Completed(); })) {
    SyncTasks hooks_failed = sync_fail_tasks.Filter(
        [](const SyncTask& t) { return t.sync_status == common::kResultSyncFailed; });
    if (!hooks_failed.Empty()) {
      error_message +=
          "\none or more SyncFail hooks failed, reason: " + JoinDistinctMessages(hooks_failed);
    }
    SetOperationPhase(common::kOperationFailed, error_message);
    return true;
  }
  // Completed and running hooks are left out, so that a repeated call does not start them twice.
  SyncTasks to_run =
      sync_fail_tasks.Filter([](const SyncTask& t) { return !t.Completed() && !t.Running(); });
  if (log.V(1).Enabled())
    log.V(1).Info("Running sync fail tasks", "syncFailTasks", to_run.String());
  // The returned state is not needed here, because the hooks' recorded results decide the message
  // once they have completed.
  RunTasks(to_run, false);
  SetRunningPhase(to_run, false);
  return false;
}

SyncTasks SyncContextImpl::FilterOutOfSyncTasks(const SyncTasks& tasks) const {
  return tasks.Filter([this](const SyncTask& t) {
    // Hooks, creations and prunes are always kept, since a comparison of target and live state
    // means nothing for them.
    if (t.IsHook() || !t.target_obj || !t.live_obj) return true;
    auto key = t.ResourceKey();
    auto it = modification_result.find(key);
    // Only an explicit "not modified" drops a task. A resource missing from the results is kept
    // and applied.
    if (it != modification_result.end() && !it->second) {
      if (log.V(1).Enabled())
        log.V(1).Info("Skipping as resource was not modified", "resource key", key.String());
      return false;
    }
    return true;
  });
}

// Matches only the sync's own destination namespace, and only while it does not exist. Other
// Namespace objects are ordinary tasks. Returns null when there is none.
TaskPtr SyncContextImpl::GetNamespaceCreationTask(const SyncTasks& tasks) const {
  return tasks.Find([this](const SyncTask& t) {
    return !t.live_obj && t.target_obj && t.Group().empty() && t.Kind() == "Namespace" &&
           t.Name() == namespace_;
  });
}

// Runs the tasks in fixed stages: finalizers of leftover hooks, confirmation of prunes, prunes,
// deletions before re-creation, and creations by kind. A stage that does not succeed ends the run
// before the next one, so a failed prune means that nothing is created. `dry` is widened by the
// sync-wide setting, so a caller passing false cannot write during a dry-run sync.
RunState SyncContextImpl::RunTasks(const SyncTasks& tasks, bool dry) {
  dry = dry || dry_run;
  log.V(1).Info("Running tasks", "numTasks", tasks.Len(), "dryRun", dry);
  auto [prune_tasks, create_tasks] = tasks.Split([](const SyncTask& t) { return t.IsPrune(); });

  // A pending hook that already has a live object is left from an earlier run. While it holds a
  // finalizer, the deletion further down could not complete and the hook could not be created
  // again.
  SyncTasks leftovers =
      tasks.Filter([](const SyncTask& t) { return t.IsHook() && t.Pending() && t.live_obj; });
  RunState state = RunBatch(RunState::kSuccessful, leftovers.Len(), [&](size_t i) {
    SyncTask& t = *leftovers[i];
    if (log.V(1).Enabled()) log.V(1).Info("Removing finalizers", "task", t.String());
    if (dry) return RunState::kSuccessful;
    if (auto st = RemoveHookFinalizer(t); !st) {
      SetResourceResult(t, t.sync_status, common::kOperationError,
                        "failed to remove hook finalizer: " + st.error().message());
      return RunState::kFailed;
    }
    return RunState::kSuccessful;
  });
  if (state != RunState::kSuccessful) return state;

  // This comes before any prune or creation, so one unconfirmed object holds the whole group. No
  // result is recorded, which leaves the tasks pending for the next step.
  if (!prune_confirmed) {
    if (TaskPtr t = prune_tasks.Find(
            [this](const SyncTask& t) { return ObjRequiresPruneConfirmation(t.live_obj.get()); })) {
      log.Info("Prune requires confirmation", "task", t->String());
      return RunState::kPending;
    }
  }

  state = RunBatch(state, prune_tasks.Len(), [&](size_t i) {
    SyncTask& t = *prune_tasks[i];
    if (log.V(1).Enabled()) log.V(1).Info("Pruning", "task", t.String());
    auto [code, msg] = PruneObject(*t.live_obj, prune, dry);
    RunState out = RunState::kSuccessful;
    if (code == common::kResultSyncFailed) {
      log.Info("Pruning failed", "message", msg);
      out = RunState::kFailed;
    }
    // `dry` is also true when the whole sync is a dry run. The preliminary dry run records only
    // failures, because recording success would mark work as done that has not happened yet; a
    // dry-run sync records everything, as that is its result.
    if (!dry || dry_run || code == common::kResultSyncFailed) {
      SetResourceResult(t, code, ResultOperationPhase(code), msg);
    }
    return out;
  });
  if (state != RunState::kSuccessful) return state;

  SyncTasks recreate =
      create_tasks.Filter([](const SyncTask& t) { return t.DeleteBeforeCreation(); });
  state = RunBatch(state, recreate.Len(), [&](size_t i) {
    SyncTask& t = *recreate[i];
    if (log.V(1).Enabled()) log.V(1).Info("Deleting", "task", t.String());
    if (dry) return RunState::kSuccessful;
    auto st = DeleteResource(t);
    // An accepted delete may take time to complete, so the task counts as pending and the object
    // is created in a later step.
    if (st) return RunState::kPending;
    if (vuvedu::kube::IsNotFound(st.error())) {
      log.V(1).Info("Resource not found, treating as no-op and removing liveObj", "task",
                    t.String());
      // Without a live object ApplyObject treats the task as a plain creation, and a replace
      // becomes a create. The creation can then follow in this same run.
      t.live_obj.reset();
      return RunState::kSuccessful;
    }
    SetResourceResult(t, t.sync_status, common::kOperationError,
                      "failed to delete resource: " + st.error().message());
    return RunState::kFailed;
  });
  // One pending deletion postpones the creations of the whole group, including those that needed
  // no deletion.
  if (state != RunState::kSuccessful) return state;

  // Consecutive tasks of one kind form a group; groups run one after the other.
  size_t i = 0;
  // Kinds ConfigMap, ConfigMap, Deployment make two groups, and the second starts when the first
  // has finished. A failed group does not stop those after it, but its state is passed on and
  // RunBatch never lowers it.
  while (i < create_tasks.Len()) {
    std::string kind = create_tasks[i]->Kind();
    SyncTasks group;
    while (i < create_tasks.Len() && create_tasks[i]->Kind() == kind) group.Add(create_tasks[i++]);
    state = ProcessCreateTasks(state, group, dry);
  }
  return state;
}

RunState SyncContextImpl::ProcessCreateTasks(RunState state, const SyncTasks& tasks, bool dry) {
  // Tasks marked to skip the dry run would fail it for reasons the real run resolves, so they are
  // left out of the check only.
  SyncTasks run = dry ? tasks.Filter([](const SyncTask& t) { return !t.skip_dry_run; }) : tasks;
  return RunBatch(state, run.Len(), [&](size_t i) {
    SyncTask& t = *run[i];
    if (log.V(1).Enabled()) log.V(1).Info("Applying", "dryRun", dry, "task", t.String());
    bool validate_this = validate && !HasSyncOption(t.target_obj, "Validate=false");
    auto [code, msg] = ApplyObject(t, dry, validate_this);
    // Starting from the state passed in keeps the verdict of earlier groups; only a failed apply
    // makes it worse.
    RunState out = state;
    if (code == common::kResultSyncFailed) {
      log.Info("Apply failed", "message", msg);
      out = RunState::kFailed;
    }
    if (!dry || dry_run || code == common::kResultSyncFailed) {
      std::string task_phase = ResultOperationPhase(code);
      // Nothing was created in a dry-run sync, so a task left running would never finish; it is
      // reported as succeeded instead.
      if (dry_run && task_phase == common::kOperationRunning)
        task_phase = common::kOperationSucceeded;
      SetResourceResult(t, code, task_phase, msg);
    }
    return out;
  });
}

// Decides in order of precedence: a dry run rules server-side apply out, then the object's own
// "ServerSideApply=false" beats the sync-wide setting, and otherwise either the setting or the
// annotation turns it on.
bool SyncContextImpl::ShouldUseServerSideApply(const nlohmann::json& target, bool dry) const {
  if (dry_run || dry) return false;
  if (resource::HasAnnotationOption(target, common::kAnnotationSyncOptions,
                                    "ServerSideApply=false")) {
    return false;
  }
  return server_side_apply || resource::HasAnnotationOption(target, common::kAnnotationSyncOptions,
                                                            "ServerSideApply=true");
}

// Reports whether the manager still owns fields through an Update entry. An empty manager name, a
// missing object or absent managedFields means that there is nothing to migrate.
bool NeedsClientSideApplyMigration(const nlohmann::json* live, const std::string& manager) {
  if (!live || manager.empty()) return false;
  const nlohmann::json* fields = vuvedu::kube::MetadataField(*live, "managedFields");
  if (!fields || !fields->is_array()) return false;
  return std::any_of(fields->begin(), fields->end(), [&](const nlohmann::json& e) {
    return jsonread::StringView(e, "manager") == manager &&
           jsonread::StringView(e, "operation") == "Update";
  });
}

// Applies one object and returns its result code and message; errors come back as SyncFailed
// rather than being thrown. The path is chosen from the options: replace with a live object,
// create when replace is set but nothing is live, and apply otherwise.
std::pair<std::string, std::string> SyncContextImpl::ApplyObject(SyncTask& t, bool dry,
                                                                 bool validate_this) {
  auto mode = dry ? kube::DryRunMode::kClient : kube::DryRunMode::kNone;
  const nlohmann::json& target = *t.target_obj;
  // The options count on the target and on the live object alike, so an annotation already in the
  // cluster still has effect when the target lacks it.
  bool use_replace = replace || HasSyncOption(t.target_obj, "Replace=true") ||
                     HasSyncOption(t.live_obj, "Replace=true");
  bool use_force =
      force || HasSyncOption(t.target_obj, "Force=true") || HasSyncOption(t.live_obj, "Force=true");
  bool ssa = ShouldUseServerSideApply(target, dry);
  if (ssa && !dry && enable_client_side_apply_migration &&
      NeedsClientSideApplyMigration(t.live_obj.get(), client_side_apply_migration_manager)) {
    // The migration has to precede the apply, which removes dropped fields only if its manager
    // owns them. If it fails, the object is not applied at all.
    if (auto st = PerformCSAUpgradeMigration(t.live_obj, client_side_apply_migration_manager);
        !st) {
      return {std::string(common::kResultSyncFailed),
              gofmt::Sprintf("Failed to perform client-side apply migration for %s: %s",
                             kube::GetResourceKey(*t.live_obj).String(), st.error().message())};
    }
  }
  auto ctx = context::Background();
  errors::Result<std::string> msg = std::string();
  if (use_replace && t.live_obj) {
    // A forced replace deletes and re-creates. For a CRD or a Namespace that would also delete the
    // objects that belong to it, so these are updated in place.
    if (kube::IsCRD(target) || t.Kind() == "Namespace") {
      nlohmann::json copy = target;
      // An update carrying the live resourceVersion is refused as a conflict if the object has
      // changed since it was read. The copy is needed because the target is shared and const.
      vuvedu::kube::MutableMetadata(copy)["resourceVersion"] =
          vuvedu::kube::ResourceVersionOf(*t.live_obj);
      auto updated = resource_ops->UpdateResource(ctx, copy, mode);
      if (updated) {
        msg = gofmt::Sprintf("%s/%s updated", t.Kind(), t.Name());
      } else {
        msg = std::unexpected(updated.error());
      }
    } else {
      msg = resource_ops->ReplaceResource(ctx, target, mode, use_force);
    }
  } else if (use_replace) {
    msg = resource_ops->CreateResource(ctx, target, mode, validate_this);
  } else {
    // The live state cache's copy (or its word that there is none) stands in for reading the
    // object before the apply; the apply reads it when the cluster says otherwise.
    const kubectl::KnownLive known{t.live_obj.get()};
    msg = resource_ops->ApplyResource(ctx, target, mode, use_force, validate_this, ssa,
                                      server_side_apply_manager, &known);
  }
  if (!msg) return {std::string(common::kResultSyncFailed), msg.error().message()};
  // Custom resources can be created only once their CRD is established, and they may come in the
  // next group. A timeout is merely logged: the CRD itself was applied, so it still counts as
  // synced.
  if (kube::IsCRD(target) && !dry) {
    if (auto st = EnsureCRDReady(t.Name()); !st) {
      log.Error(st.error(), gofmt::Sprintf("failed to ensure that CRD %s is ready", t.Name()));
    }
  }
  return {std::string(common::kResultSynced), *msg};
}

// Moves ownership in the cluster by patching managedFields, which changes no data. It reads the
// object, computes the new entries and writes them under the version read, starting over on a
// conflict.
errors::Status SyncContextImpl::PerformCSAUpgradeMigration(const ObjectPtr& live_obj,
                                                           const std::string& manager) {
  const nlohmann::json& live = *live_obj;
  log.V(1).Info("Performing csaupgrade-based migration", "resource",
                kube::GetResourceKey(live).String());
  // The probe task carries only the live object, which is enough to look up a client for its kind
  // and namespace.
  SyncTask probe;
  probe.live_obj = live_obj;
  auto client = GetResourceIf(probe, "patch");
  if (!client) return std::unexpected(client.error());
  for (int attempt = 0;; ++attempt) {
    auto fresh = client->Get(context::Background(), vuvedu::kube::NameOf(live));
    if (!fresh) {
      return std::unexpected(
          errors::Wrap(fresh.error(), "failed to get fresh object for CSA migration"));
    }
    // The cached live object may be out of date, so the need is checked again on the fresh one.
    // Another writer may already have done the migration, and that counts as success.
    if (!NeedsClientSideApplyMigration(&*fresh, manager)) {
      log.V(1).Info("CSA migration no longer needed");
      return {};
    }
    nlohmann::json fields = UpgradeManagedFields(
        jsonread::Array(*fresh, {"metadata", "managedFields"}), manager, server_side_apply_manager);
    // Writing the read version back makes a write over a newer one a Conflict, which is retried.
    nlohmann::json patch = nlohmann::json::array(
        {{{"op", "replace"},
          {"path", "/metadata/resourceVersion"},
          {"value", vuvedu::kube::ResourceVersionOf(*fresh)}},
         {{"op", "replace"}, {"path", "/metadata/managedFields"}, {"value", fields}}});
    auto patched = client->Patch(context::Background(), vuvedu::kube::NameOf(live),
                                 vuvedu::kube::PatchType::kJSON, patch.dump());
    if (patched) {
      log.V(1).Info("Successfully migrated managed fields using csaupgrade");
      return {};
    }
    // Only conflicts are retried. Attempts count from 0, so the fifth conflict is returned as an
    // error, after four pauses of 10 ms.
    if (!vuvedu::kube::IsConflict(patched.error()) || attempt == 4) {
      return std::unexpected(patched.error());
    }
    log.V(1).Info("Retrying CSA migration due to conflict");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls the CRD until its Established condition is True. A failed read ends the wait at once,
// while a missing or not yet true condition is polled again.
errors::Status SyncContextImpl::EnsureCRDReady(const std::string& name) {
  auto client = dynamic_if->Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    auto crd = client.Get(context::Background(), name);
    if (!crd) return std::unexpected(errors::Wrap(crd.error(), "failed to ensure CRD ready"));
    for (const auto& c : jsonread::Array(*crd, {"status", "conditions"})) {
      if (jsonread::StringView(c, "type") == "Established") {
        if (jsonread::StringView(c, "status") == "True") return {};
        break;
      }
    }
    // The deadline is checked after a read, so the CRD is read at least once. With 3 s and pauses
    // of 100 ms there are about 30 reads at most.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          errors::Error("failed to ensure CRD ready: timed out waiting for the condition"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

vuvedu::kube::DeleteOptions SyncContextImpl::GetDeleteOptions() const {
  vuvedu::kube::DeleteOptions options;
  // Foreground deletion keeps the owner until its blocking dependents are gone, so the wait for
  // deleted objects in Sync covers those dependents as well.
  options.propagation_policy = prune_propagation_policy.value_or("Foreground");
  return options;
}

// Checks the reasons to skip before looking at `dry`, so a dry run reports the same skips as the
// real one. The result is "pruned" as soon as the delete is accepted; Sync waits for the object to
// go.
std::pair<std::string, std::string> SyncContextImpl::PruneObject(const nlohmann::json& live,
                                                                 bool prune_on, bool dry) {
  if (!prune_on) return {std::string(common::kResultPruneSkipped), "ignored (requires pruning)"};
  if (IsPruningDisabled(&live))
    return {std::string(common::kResultPruneSkipped), "ignored (no prune)"};
  if (dry) return {std::string(common::kResultPruned), "pruned (dry run)"};
  const nlohmann::json* ts = vuvedu::kube::MetadataField(live, "deletionTimestamp");
  // An object that is already being deleted gets no second delete request, but it still counts as
  // pruned.
  if (!ts || ts->is_null() || (ts->is_string() && ts->get<std::string>().empty())) {
    auto st = kubectl->DeleteResource(
        context::Background(), config, vuvedu::kube::GroupVersionKindOf(live),
        vuvedu::kube::NameOf(live), vuvedu::kube::NamespaceOf(live), GetDeleteOptions());
    if (!st) return {std::string(common::kResultSyncFailed), st.error().message()};
  }
  return {std::string(common::kResultPruned), "pruned"};
}

}  // namespace vuvedu::engine::sync
