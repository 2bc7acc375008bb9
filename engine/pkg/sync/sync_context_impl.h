// The sync context's record, shared by the files of the sync package. Private to the package.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_context.h"
#include "engine/pkg/sync/sync_task.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"

namespace vuvedu::engine::sync {

enum class RunState { kSuccessful = 0, kPending = 1, kFailed = 2 };

struct ReconciledResource {
  ObjectPtr target;
  ObjectPtr live;
};

class SyncContextImpl : public SyncContext {
 public:
  SyncState GetState() const override;
  void Sync() override;
  void Terminate() override;

  // Fields, set by NewSyncContext and the options.
  std::shared_ptr<const health::HealthOverride> health_override;
  common::PermissionValidator permission_validator;
  std::map<kube::ResourceKey, ReconciledResource> resources;
  std::vector<nlohmann::json> hooks;
  vuvedu::kube::RestConfig config;
  vuvedu::kube::RestConfig raw_config;
  std::shared_ptr<vuvedu::kube::DynamicClient> dynamic_if;
  std::shared_ptr<vuvedu::kube::Discovery> disco;
  std::shared_ptr<const kubectl::Kubectl> kubectl;
  std::shared_ptr<const kubectl::ResourceOperations> resource_ops;
  std::string namespace_;
  bool dry_run = false;
  bool skip_dry_run_on_missing_resource = false;
  bool force = false;
  bool validate = true;
  bool skip_hooks = false;
  ResourcesFilter resources_filter;
  bool prune = false;
  bool replace = false;
  bool server_side_apply = false;
  std::string server_side_apply_manager;
  bool prune_last = false;
  std::optional<std::string> prune_propagation_policy;
  bool prune_confirmed = false;
  std::optional<std::string> default_prune_option;
  std::string client_side_apply_migration_manager = "kubectl-client-side-apply";
  bool enable_client_side_apply_migration = true;
  std::map<std::string, common::ResourceSyncResult> sync_res;
  std::chrono::system_clock::time_point started_at;
  std::string revision;
  common::OperationPhase phase;
  std::string message;
  log::StructuredLogger log{&log::Default()};
  std::mutex lock;
  NamespaceModifier sync_namespace;
  common::SyncWaveHook sync_wave_hook;
  bool apply_out_of_sync_only = false;
  std::map<kube::ResourceKey, bool> modification_result;

  // Results and phases.
  bool Started() const { return !sync_res.empty(); }
  void SetResourceResult(SyncTask& task, std::string_view code, std::string_view task_phase,
                         std::string_view message);
  void SetOperationPhase(std::string_view phase, std::string_view message);
  void SetRunningPhase(const SyncTasks& tasks, bool pending_deletion);
  struct HookPhase {
    common::OperationPhase phase;
    std::string message;
  };
  errors::Result<HookPhase> GetOperationPhase(const nlohmann::json& object) const;
  std::optional<std::string> PruneOption(const nlohmann::json* object) const;
  bool ObjRequiresPruneConfirmation(const nlohmann::json* object) const;
  bool IsPruningDisabled(const nlohmann::json* object) const;

  // The task list (every step builds it afresh).
  std::pair<SyncTasks, bool> GetSyncTasks();
  SyncTasks AutoCreateNamespace(SyncTasks tasks);
  ObjectPtr LiveObj(const nlohmann::json& target) const;
  bool HasCRDOfGroupKind(std::string_view group, std::string_view kind) const;

  // The step.
  bool ExecuteSyncFailPhase(const SyncTasks& sync_fail_tasks, const SyncTasks& failed,
                            const std::string& message);
  SyncTasks FilterOutOfSyncTasks(const SyncTasks& tasks) const;
  TaskPtr GetNamespaceCreationTask(const SyncTasks& tasks) const;

  // Running tasks.
  RunState RunTasks(const SyncTasks& tasks, bool dry_run);
  RunState ProcessCreateTasks(RunState state, const SyncTasks& tasks, bool dry_run);
  std::pair<std::string, std::string> ApplyObject(SyncTask& task, bool dry_run, bool validate);
  std::pair<std::string, std::string> PruneObject(const nlohmann::json& live, bool prune,
                                                  bool dry_run);
  vuvedu::kube::DeleteOptions GetDeleteOptions() const;
  bool ShouldUseServerSideApply(const nlohmann::json& target, bool dry_run) const;
  errors::Status PerformCSAUpgradeMigration(const ObjectPtr& live, const std::string& manager);
  errors::Status EnsureCRDReady(const std::string& name);

  // Single objects and hooks.
  errors::Result<vuvedu::kube::ResourceClient> GetResourceIf(const SyncTask& task,
                                                             std::string_view verb);
  errors::Result<std::optional<nlohmann::json>> GetResource(const SyncTask& task);
  errors::Status UpdateResource(const SyncTask& task);
  errors::Status DeleteResource(const SyncTask& task);
  errors::Status RemoveHookFinalizer(SyncTask& task);
  void DeleteHooks(const SyncTasks& tasks);
  bool TerminateHooksPreemptively(const SyncTasks& tasks);
};

// True when the live object has a managedFields entry of `manager` with operation "Update".
bool NeedsClientSideApplyMigration(const nlohmann::json* live, const std::string& manager);
// The managed fields with every field of `csa_manager`'s Update entries handed to
// `ssa_manager`'s Apply entry (created in the place of the first of them when missing).
nlohmann::json UpgradeManagedFields(const nlohmann::json& entries, const std::string& csa_manager,
                                    const std::string& ssa_manager);

// Runs `work` for every item with at most kMaxConcurrentTasks at once and folds the states into
// `start` (successful < pending < failed): the same outcome as one worker per item.
RunState RunBatch(RunState start, size_t count, const std::function<RunState(size_t)>& work);

}  // namespace vuvedu::engine::sync
