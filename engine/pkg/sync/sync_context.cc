/*
 * Builds the context for one sync step and keeps the record that the step writes. Options are
 * closures that overwrite fields of a context already filled with defaults, and state stored after
 * the previous step comes back in through one of them. From there, one setter records the outcome
 * of each task and another the phase and message of the whole operation, and GetState copies both
 * out for the caller to store. The result map is changed under a lock, while the overall phase and
 * message are set without it, so they belong to the thread that runs the step.
 */
#include <algorithm>

#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/sync/sync_context_impl.h"
#include "engine/pkg/utils/kube/kube.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::sync {

// No error return follows a successful ManageResources, so its cleanup function reaches the
// caller, who must run it once done with the context.
errors::Result<MadeSyncContext> NewSyncContext(
    const std::string& revision, const ReconciliationResult& reconciliation,
    const vuvedu::kube::RestConfig& config, const vuvedu::kube::RestConfig& raw_config,
    std::shared_ptr<const kubectl::Kubectl> kubectl, const std::string& ns,
    std::shared_ptr<const nlohmann::json> openapi_schema, const std::vector<SyncOpt>& opts) {
  auto dynamic = vuvedu::kube::DynamicClient::New(config);
  if (!dynamic)
    return std::unexpected(errors::Wrap(dynamic.error(), "failed to create dynamic client"));
  auto disco = std::make_shared<vuvedu::kube::Discovery>((*dynamic)->rest());
  auto managed = kubectl->ManageResources(raw_config, std::move(openapi_schema));
  if (!managed) return std::unexpected(errors::Wrap(managed.error(), "failed to manage resources"));

  auto ctx = std::make_unique<SyncContextImpl>();
  // Target and live are paired by index and the shorter list sets the count: 3 targets and 2 live
  // objects give 2 pairs.
  size_t n = std::min(reconciliation.target.size(), reconciliation.live.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& live = reconciliation.live[i];
    const auto& target = reconciliation.target[i];
    if (live.is_null() && target.is_null()) continue;
    // A target may lack the namespace its live object carries, so the live object supplies the key
    // when there is one. A later pair with the same key replaces the earlier one.
    kube::ResourceKey key = kube::GetResourceKey(live.is_null() ? target : live);
    ReconciledResource res;
    if (!target.is_null()) res.target = NewObject(target);
    if (!live.is_null()) res.live = NewObject(live);
    ctx->resources[key] = std::move(res);
  }
  ctx->hooks = reconciliation.hooks;
  ctx->config = config;
  ctx->raw_config = raw_config;
  ctx->dynamic_if = *dynamic;
  ctx->disco = std::move(disco);
  ctx->kubectl = std::move(kubectl);
  ctx->resource_ops = managed->operations;
  ctx->namespace_ = ns;
  ctx->revision = revision;
  ctx->started_at = std::chrono::system_clock::now();
  // Options run last and in list order, so they override the values set above, such as started_at.
  // Of two options that set the same field, the later wins.
  for (const auto& opt : opts) opt(*ctx);
  // A missing cleanup becomes a function that does nothing, so callers can invoke it without
  // checking.
  return MadeSyncContext{std::move(ctx), managed->cleanup ? managed->cleanup : [] {}};
}

SyncOpt WithPrunePropagationPolicy(std::optional<std::string> policy) {
  return [policy](SyncContextImpl& c) { c.prune_propagation_policy = policy; };
}
SyncOpt WithPermissionValidator(common::PermissionValidator validator) {
  return [validator](SyncContextImpl& c) { c.permission_validator = validator; };
}
SyncOpt WithHealthOverride(std::shared_ptr<const health::HealthOverride> override_check) {
  return [override_check](SyncContextImpl& c) { c.health_override = override_check; };
}
// Resumes an operation from its stored state. The start time must be the stored one as well, since
// generated hook names carry it and another time would give another name for the same hook.
SyncOpt WithInitialState(common::OperationPhase phase, std::string message,
                         std::vector<common::ResourceSyncResult> results,
                         std::chrono::system_clock::time_point started_at) {
  return [=](SyncContextImpl& c) {
    c.phase = phase;
    c.message = message;
    c.started_at = started_at;
    c.sync_res.clear();
    // SetResourceResult looks entries up by the task's ResultKey, so this key format has to agree
    // with it. Otherwise a resumed task would get a second entry.
    for (const auto& r : results) c.sync_res[r.resource_key.String() + ":" + r.sync_phase] = r;
  };
}
SyncOpt WithResourcesFilter(ResourcesFilter filter) {
  return [filter](SyncContextImpl& c) { c.resources_filter = filter; };
}
SyncOpt WithDefaultPruneOption(std::optional<std::string> option) {
  return [option](SyncContextImpl& c) { c.default_prune_option = option; };
}
SyncOpt WithPruneConfirmed(bool confirmed) {
  return [confirmed](SyncContextImpl& c) { c.prune_confirmed = confirmed; };
}
// The flags are positional booleans of the same type, so swapping two of them still compiles.
// Check the order at each call.
SyncOpt WithOperationSettings(bool dry_run, bool prune, bool force, bool skip_hooks) {
  return [=](SyncContextImpl& c) {
    c.dry_run = dry_run;
    c.prune = prune;
    c.force = force;
    c.skip_hooks = skip_hooks;
  };
}
SyncOpt WithManifestValidation(bool enabled) {
  return [enabled](SyncContextImpl& c) { c.validate = enabled; };
}
SyncOpt WithPruneLast(bool enabled) {
  return [enabled](SyncContextImpl& c) { c.prune_last = enabled; };
}
// The map is built right here and captured by value, so `results` need not outlive this call. When
// disabled, the map stays empty and replaces whatever the context held.
SyncOpt WithResourceModificationChecker(bool enabled, const diff::DiffResultList& results) {
  std::map<kube::ResourceKey, bool> grouped;
  if (enabled) {
    for (const auto& d : results.diffs) {
      // The text "null" means there is no live object, so the predicted one supplies the key
      // instead.
      const std::string& text = d.normalized_live == "null" ? d.predicted_live : d.normalized_live;
      auto object = nlohmann::json::parse(text, nullptr, false);
      // Parsing is asked not to throw; text that is not valid JSON is skipped and leaves no entry
      // in the map.
      if (object.is_discarded()) continue;
      grouped[kube::GetResourceKey(object)] = d.modified;
    }
  }
  return [enabled, grouped](SyncContextImpl& c) {
    c.apply_out_of_sync_only = enabled;
    c.modification_result = grouped;
  };
}
SyncOpt WithNamespaceModifier(NamespaceModifier modifier) {
  return [modifier](SyncContextImpl& c) { c.sync_namespace = modifier; };
}
SyncOpt WithLogr(log::StructuredLogger logger) {
  return [logger](SyncContextImpl& c) { c.log = logger; };
}
SyncOpt WithSyncWaveHook(common::SyncWaveHook hook) {
  return [hook](SyncContextImpl& c) { c.sync_wave_hook = hook; };
}
SyncOpt WithReplace(bool enabled) {
  return [enabled](SyncContextImpl& c) { c.replace = enabled; };
}
SyncOpt WithSkipDryRunOnMissingResource(bool enabled) {
  return [enabled](SyncContextImpl& c) { c.skip_dry_run_on_missing_resource = enabled; };
}
SyncOpt WithServerSideApply(bool enabled) {
  return [enabled](SyncContextImpl& c) { c.server_side_apply = enabled; };
}
SyncOpt WithServerSideApplyManager(std::string manager) {
  return [manager](SyncContextImpl& c) { c.server_side_apply_manager = manager; };
}
SyncOpt WithClientSideApplyMigration(bool enabled, std::string manager) {
  return [enabled, manager](SyncContextImpl& c) {
    c.enable_client_side_apply_migration = enabled;
    // An empty manager keeps the default name already in the context, and a manager given with
    // `enabled` false is ignored.
    if (enabled && !manager.empty()) c.client_side_apply_migration_manager = manager;
  };
}

SyncState SyncContextImpl::GetState() const {
  SyncState state{phase, message, {}};
  for (const auto& [_, r] : sync_res) state.resources.push_back(r);
  // The map iterates by key text, so sorting by order restores the sequence in which the results
  // were first recorded.
  std::sort(state.resources.begin(), state.resources.end(),
            [](const auto& a, const auto& b) { return a.order < b.order; });
  return state;
}

// Writes the outcome to the task first and then mirrors it into the result map. Only the map is
// under the lock, so two threads must not report on the same task at once.
void SyncContextImpl::SetResourceResult(SyncTask& task, std::string_view code,
                                        std::string_view task_phase, std::string_view msg) {
  task.sync_status = std::string(code);
  task.operation_state = std::string(task_phase);
  // An empty message keeps the task's earlier one, which is then also what gets stored in the
  // result.
  if (!msg.empty()) task.message = std::string(msg);

  std::lock_guard guard(lock);
  const nlohmann::json& obj = task.obj();
  common::ResourceSyncResult res;
  res.resource_key = kube::GetResourceKey(obj);
  res.images = kube::GetResourceImages(obj);
  res.version = task.Version();
  res.status = task.sync_status;
  res.message = task.message;
  res.hook_type = task.IsHook() ? task.phase : "";
  // Set for plain resources too, not only for hooks; hook_type is the field that tells them apart,
  // being empty for a plain resource.
  res.hook_phase = task.operation_state;
  res.sync_phase = task.phase;
  auto logger = log.WithValues("namespace", task.Namespace(), "kind", task.Kind(), "name",
                               task.Name(), "phase", task.phase);
  auto it = sync_res.find(task.ResultKey());
  // A known result changes only in status, phase and message. Its order, images and version stay
  // as first recorded, and a report that repeats the same values is not logged.
  if (it != sync_res.end()) {
    auto& old = it->second;
    if (old.status != res.status || old.hook_phase != res.hook_phase ||
        old.message != res.message) {
      logger.Info(gofmt::Sprintf(
          "Updating resource result, status: '%s' -> '%s', phase '%s' -> "
          "'%s', message '%s' -> '%s'",
          old.status, res.status, old.hook_phase, res.hook_phase, old.message, res.message));
      old.status = res.status;
      old.hook_phase = res.hook_phase;
      old.message = res.message;
    }
    return;
  }
  logger.Info(gofmt::Sprintf("Adding resource result, status: '%s', phase: '%s', message: '%s'",
                             res.status, res.hook_phase, res.message));
  // Entries are not removed during a step, so the size gives the next free number: with 3 results
  // restored from the previous step, the new one gets 4.
  res.order = static_cast<int64_t>(sync_res.size()) + 1;
  sync_res[task.ResultKey()] = std::move(res);
}

void SyncContextImpl::SetOperationPhase(std::string_view new_phase, std::string_view new_message) {
  if (phase != new_phase || message != new_message) {
    log.Info(gofmt::Sprintf("Updating operation state. phase: %s -> %s, message: '%s' -> '%s'",
                            phase, new_phase, message, new_message));
  }
  phase = std::string(new_phase);
  message = std::string(new_message);
}

// Composes the "waiting for" message from the tasks still outstanding. It names one task and
// counts the others; an empty list gives the running phase with no message.
void SyncContextImpl::SetRunningPhase(const SyncTasks& tasks, bool pending_deletion) {
  if (tasks.Empty()) {
    SetOperationPhase(common::kOperationRunning, "");
    return;
  }
  auto [hooks, resources_] = tasks.Split([](const SyncTask& t) { return t.IsHook(); });
  std::string reason;
  if (pending_deletion) {
    reason = hooks.Empty() ? "deletion of" : "deletion of hook";
  } else {
    reason = hooks.Empty() ? "healthy state of" : "completion of hook";
  }
  // Hooks are named before resources. The list is not empty here, so when there are no hooks there
  // is at least one resource.
  TaskPtr first = hooks.Empty() ? resources_[0] : hooks[0];
  int more = static_cast<int>(tasks.Len()) - 1;
  // Tasks awaiting a prune confirmation take over the whole message, including the count: of 5
  // tasks with 2 to confirm, the first of those is named and "1 more" follows.
  if (!prune_confirmed) {
    auto confirm = tasks.Filter([this](const SyncTask& t) {
      return t.IsPrune() && ObjRequiresPruneConfirmation(t.live_obj.get());
    });
    if (!confirm.Empty()) {
      reason = "pruning confirmation of";
      first = confirm[0];
      more = static_cast<int>(confirm.Len()) - 1;
    }
  }
  std::string msg = gofmt::Sprintf("waiting for %s %s/%s/%s", reason, first->Group(), first->Kind(),
                                   first->Name());
  // A core object has an empty group, so the text starts with a slash, as in "/ConfigMap/first".
  // One hook and two resources give the hook's name and "and 2 more resources"; "hooks" is used
  // only when no resource is waiting.
  if (more > 0) {
    msg =
        gofmt::Sprintf("%s and %d more %s", msg, more, resources_.Empty() ? "hooks" : "resources");
  }
  SetOperationPhase(common::kOperationRunning, msg);
}

// Maps an object's health to an operation phase. A failed health check is returned as an error,
// not as a failed phase.
errors::Result<SyncContextImpl::HookPhase> SyncContextImpl::GetOperationPhase(
    const nlohmann::json& object) const {
  auto result = health::GetResourceHealth(object, health_override.get());
  if (result.error) {
    return std::unexpected(errors::Wrap(*result.error, "failed to get resource health"));
  }
  if (result.health) {
    const auto& st = result.health->status;
    if (st == "Healthy")
      return HookPhase{std::string(common::kOperationSucceeded), result.health->message};
    if (st == "Degraded" || st == "Unknown") {
      return HookPhase{std::string(common::kOperationFailed), result.health->message};
    }
    if (st == "Progressing" || st == "Suspended") {
      return HookPhase{std::string(common::kOperationRunning), result.health->message};
    }
  }
  // Reached when the kind has no health check or reports a status not listed above. Existing is
  // then enough to count as succeeded.
  return HookPhase{std::string(common::kOperationSucceeded),
                   vuvedu::kube::NameOf(object) + " created"};
}

// The object's own Prune annotation wins over the default. A null object gets the default, and
// with neither present the result is empty, which means no confirmation is required and pruning is
// not disabled.
std::optional<std::string> SyncContextImpl::PruneOption(const nlohmann::json* object) const {
  if (object) {
    if (auto v =
            resource::GetAnnotationOptionValue(*object, common::kAnnotationSyncOptions, "Prune")) {
      return v;
    }
  }
  return default_prune_option;
}
bool SyncContextImpl::ObjRequiresPruneConfirmation(const nlohmann::json* object) const {
  return PruneOption(object) == "confirm";
}
bool SyncContextImpl::IsPruningDisabled(const nlohmann::json* object) const {
  return PruneOption(object) == "false";
}

// Works on a freshly built task list. Completed hooks lose their finalizer first, then all hooks
// are passed on to be stopped.
void SyncContextImpl::Terminate() {
  log.V(1).Info("terminating");
  auto [tasks, _] = GetSyncTasks();
  for (const auto& task : tasks) {
    if (!task->IsHook() || !task->Completed()) continue;
    if (auto st = RemoveHookFinalizer(*task); !st) {
      // The task keeps its sync status; only its operation state turns to error, and the loop goes
      // on to the remaining hooks.
      SetResourceResult(*task, task->sync_status, common::kOperationError,
                        "Failed to remove hook finalizer: " + st.error().message());
    }
  }
  // Failed is the regular end of a terminated operation; Error means that stopping the hooks did
  // not go through.
  if (TerminateHooksPreemptively(tasks.Filter([](const SyncTask& t) { return t.IsHook(); }))) {
    SetOperationPhase(common::kOperationFailed, "Operation terminated");
  } else {
    SetOperationPhase(common::kOperationError, "Operation termination had errors");
  }
}

}  // namespace vuvedu::engine::sync
