// The rules of the sync step (appStateManager::SyncAppState, state.h): the sync-window gate,
// the shared-resource check, the engine's options read from the operation, the resource filter,
// the permission validator, impersonation, the pause between waves and the targets normalised
// for ignored differences. Each is a function of its inputs; the sync step strings them
// together.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/comparison.h"
#include "engine/pkg/sync/common/common.h"
#include "engine/pkg/sync/sync_context.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/errors/errors.h"

namespace vuvedu::controller {

class appStateManager;

// The result record a new operation starts with: the operation's own source(s) when it names
// any (rollbacks, explicit-source syncs), else the application's desired sources; the
// operation's revision(s).
v1alpha1::SyncOperationResult newSyncOperationResult(const v1alpha1::Application& app,
                                                     const v1alpha1::SyncOperation& op);

// Whether the project's sync windows that match the application block it now (manual when the
// application's operation state names a person as initiator). An error of the windows blocks
// and comes with it.
std::pair<bool, std::optional<errors::Error>> syncWindowPreventsSync(
    const v1alpha1::Application& app, const v1alpha1::AppProject& project);

// The message of the application's first "SharedResourceWarning", or none.
std::optional<std::string> hasSharedResourceCondition(const v1alpha1::Application& app);

// What the operation's options and the application ask of the sync engine.
struct SyncEngineSettings {
  bool dry_run = false;
  bool prune = false;
  bool force = false;
  bool skip_hooks = false;
  bool manifest_validation = true;
  bool prune_last = false;
  bool apply_out_of_sync_only = false;
  // "Background", "Foreground" or "Orphan".
  std::string prune_propagation_policy = "Foreground";
  bool replace = false;
  bool server_side_apply = false;
  bool client_side_apply_migration = true;
  std::string client_side_apply_migration_manager = "kubectl-client-side-apply";
  bool prune_confirmed = false;
  std::optional<std::string> default_prune_option;
  bool skip_dry_run_on_missing_resource = false;
  bool create_namespace = false;
  bool operator==(const SyncEngineSettings&) const = default;
};
// Read from the operation's sync options (exact entries), its strategy and selectors, and the
// application's annotations; `started_at` dates the deletion approval.
SyncEngineSettings syncEngineSettings(const v1alpha1::Application& app,
                                      const v1alpha1::SyncOperation& op, codec::Time started_at);

// One option handed to the engine, with its name for the tests.
struct EngineOption {
  std::string_view name;
  engine::sync::SyncOpt apply;
};

// Whether a resource takes part in a selective sync: with selectors, a selected resource or a
// delete hook; and in any sync only live objects of this application.
engine::sync::ResourcesFilter syncResourceFilter(
    const appStateManager& manager, std::vector<v1alpha1::SyncOperationResource> selectors,
    std::string app_name, std::string tracking_method, std::string installation_id);

// The engine's check before a resource is synced: its kind known to the cluster, permitted by
// the project, and (namespaced) its namespace a permitted destination. Errors: "failed to get
// API resource info for %s/%s: unable to verify permissions", "resource %s:%s is not permitted
// in project %s", "namespace %v is not permitted in project '%s'", or the lookup's error.
std::optional<errors::Error> validateSyncPermissions(const v1alpha1::AppProject& project,
                                                     const v1alpha1::Cluster& cluster,
                                                     const v1alpha1::ClusterLookup& lookup,
                                                     const nlohmann::json& object,
                                                     const kube::APIResource* resource);

// The user the sync acts as: "system:serviceaccount:<namespace>:<account>" from the first of
// the project's destination service accounts whose server and namespace globs match.
// Errors: "invalid glob pattern for destination server: %w", "invalid glob pattern for
// destination namespace: %w", "default service account contains invalid chars '%s'", "no
// matching service account found for destination server %s and namespace %s".
errors::Result<std::string> deriveServiceAccountToImpersonate(const v1alpha1::AppProject& project,
                                                              const v1alpha1::Application& app,
                                                              const v1alpha1::Cluster& cluster);

// VUVEDU_SYNC_WAVE_DELAY read now: whole seconds, 2 when empty or not an integer.
std::chrono::seconds syncWaveDelay();
// The engine's hook after each wave: sleeps syncWaveDelay() except after the final wave.
// Never fails.
std::optional<errors::Error> delayBetweenSyncWaves(const engine::sync::common::SyncPhase& phase,
                                                   int64_t wave, bool final_wave);

// The reconciled targets with the fields the application's ignore rules exclude set to their
// live values, index by index with the live list (absent where the normalised target is).
errors::Result<std::vector<nlohmann::json>> normalizeTargetResources(
    const comparisonResult& result);

}  // namespace vuvedu::controller
