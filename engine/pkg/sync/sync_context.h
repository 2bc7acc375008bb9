// One sync operation: brings desired objects onto a cluster in phases and waves, with hooks and
// pruning, one step per call of Sync. The caller builds a fresh context for every step, hands
// the state stored after the previous step back in, and stores GetState afterwards.
//
//   auto made = sync::NewSyncContext(revision, reconciled, config, config, kubectl, "web",
//                                    schema, {sync::WithOperationSettings(false, true, false,
//                                    false), sync::WithInitialState(phase, message, results,
//                                    started_at)});
//   made->context->Sync();
//   auto state = made->context->GetState();
//   made->cleanup();
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/health/health.h"
#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/config.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::engine::sync {

// Desired objects paired with live ones (null where a side is absent), and the desired hooks.
struct ReconciliationResult {
  std::vector<nlohmann::json> live;
  std::vector<nlohmann::json> target;
  std::vector<nlohmann::json> hooks;
};

struct SyncState {
  common::OperationPhase phase;
  std::string message;
  std::vector<common::ResourceSyncResult> resources;  // by Order
};

class SyncContext {
 public:
  virtual ~SyncContext() = default;
  virtual SyncState GetState() const = 0;
  // Advances the operation by one step.
  virtual void Sync() = 0;
  // Stops running hooks and ends the operation.
  virtual void Terminate() = 0;
};

class SyncContextImpl;
using SyncOpt = std::function<void(SyncContextImpl&)>;

using ResourcesFilter = std::function<bool(
    const kube::ResourceKey& key, const nlohmann::json* target, const nlohmann::json* live)>;
// Given the managed and the live Namespace (null when absent): whether to create or update it.
using NamespaceModifier =
    std::function<errors::Result<bool>(nlohmann::json& managed, const nlohmann::json* live)>;

struct MadeSyncContext {
  std::unique_ptr<SyncContext> context;
  kubectl::CleanupFunc cleanup;
};

errors::Result<MadeSyncContext> NewSyncContext(
    const std::string& revision, const ReconciliationResult& reconciliation,
    const vuvedu::kube::RestConfig& config, const vuvedu::kube::RestConfig& raw_config,
    std::shared_ptr<const kubectl::Kubectl> kubectl, const std::string& ns,
    std::shared_ptr<const nlohmann::json> openapi_schema, const std::vector<SyncOpt>& opts = {});

SyncOpt WithPrunePropagationPolicy(std::optional<std::string> policy);
SyncOpt WithPermissionValidator(common::PermissionValidator validator);
SyncOpt WithHealthOverride(std::shared_ptr<const health::HealthOverride> override_check);
SyncOpt WithInitialState(common::OperationPhase phase, std::string message,
                         std::vector<common::ResourceSyncResult> results,
                         std::chrono::system_clock::time_point started_at);
SyncOpt WithResourcesFilter(ResourcesFilter filter);
SyncOpt WithDefaultPruneOption(std::optional<std::string> option);
SyncOpt WithPruneConfirmed(bool confirmed);
SyncOpt WithOperationSettings(bool dry_run, bool prune, bool force, bool skip_hooks);
SyncOpt WithManifestValidation(bool enabled);
SyncOpt WithPruneLast(bool enabled);
SyncOpt WithResourceModificationChecker(bool enabled, const diff::DiffResultList& results);
SyncOpt WithNamespaceModifier(NamespaceModifier modifier);
SyncOpt WithLogr(log::StructuredLogger logger);
SyncOpt WithSyncWaveHook(common::SyncWaveHook hook);
SyncOpt WithReplace(bool enabled);
SyncOpt WithSkipDryRunOnMissingResource(bool enabled);
SyncOpt WithServerSideApply(bool enabled);
SyncOpt WithServerSideApplyManager(std::string manager);
SyncOpt WithClientSideApplyMigration(bool enabled, std::string manager);

// How many tasks of one batch run at the same time.
inline constexpr size_t kMaxConcurrentTasks = 16;

}  // namespace vuvedu::engine::sync
