// The vocabulary of the sync engine: operation and task phases, result codes, sync phases, hook
// types and delete policies, and the per-resource result record.
//
//   common::OperationPhase phase = common::kOperationSucceeded;
//   common::Completed(phase);                        // true
//   auto type = common::NewHookType("PreSync");      // std::optional<HookType>
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/utils/kube/resource_key.h"
#include "platform/kube/discovery.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::sync::common {

using OperationPhase = std::string;
inline constexpr std::string_view kOperationRunning = "Running";
inline constexpr std::string_view kOperationTerminating = "Terminating";
inline constexpr std::string_view kOperationFailed = "Failed";
inline constexpr std::string_view kOperationError = "Error";
inline constexpr std::string_view kOperationSucceeded = "Succeeded";

// "Succeeded", "Failed" and "Error" end an operation.
inline bool Completed(std::string_view phase) {
  return phase == kOperationSucceeded || phase == kOperationFailed || phase == kOperationError;
}
inline bool Running(std::string_view phase) { return phase == kOperationRunning; }
inline bool Successful(std::string_view phase) { return phase == kOperationSucceeded; }
// Only "Failed": an "Error" is completed but not failed.
inline bool Failed(std::string_view phase) { return phase == kOperationFailed; }

using ResultCode = std::string;
inline constexpr std::string_view kResultSynced = "Synced";
inline constexpr std::string_view kResultSyncFailed = "SyncFailed";
inline constexpr std::string_view kResultPruned = "Pruned";
inline constexpr std::string_view kResultPruneSkipped = "PruneSkipped";

using SyncPhase = std::string;
inline constexpr std::string_view kSyncPhasePreSync = "PreSync";
inline constexpr std::string_view kSyncPhaseSync = "Sync";
inline constexpr std::string_view kSyncPhasePostSync = "PostSync";
inline constexpr std::string_view kSyncPhaseSyncFail = "SyncFail";

using HookType = std::string;
inline constexpr std::string_view kHookTypePreSync = "PreSync";
inline constexpr std::string_view kHookTypeSync = "Sync";
inline constexpr std::string_view kHookTypePostSync = "PostSync";
inline constexpr std::string_view kHookTypeSyncFail = "SyncFail";
inline constexpr std::string_view kHookTypeSkip = "Skip";

using HookDeletePolicy = std::string;
inline constexpr std::string_view kHookDeletePolicyHookSucceeded = "HookSucceeded";
inline constexpr std::string_view kHookDeletePolicyHookFailed = "HookFailed";
inline constexpr std::string_view kHookDeletePolicyBeforeHookCreation = "BeforeHookCreation";

// Annotations and the finalizer the engine reads and writes on managed objects.
inline constexpr std::string_view kAnnotationKeyHook = "zuzure.redodire.re/hook";
inline constexpr std::string_view kAnnotationKeyHookDeletePolicy =
    "zuzure.redodire.re/hook-delete-policy";
inline constexpr std::string_view kAnnotationSyncWave = "zuzure.redodire.re/sync-wave";
inline constexpr std::string_view kAnnotationSyncOptions = "zuzure.redodire.re/sync-options";
inline constexpr std::string_view kAnnotationKeyHelmHook = "helm.sh/hook";
inline constexpr std::string_view kAnnotationKeyHelmHookDeletePolicy = "helm.sh/hook-delete-policy";
inline constexpr std::string_view kAnnotationKeyHelmWeight = "helm.sh/hook-weight";
inline constexpr std::string_view kHookFinalizer = "zuzure.redodire.re/hook-finalizer";

// The text as a hook type when it is one of the five; none otherwise.
std::optional<HookType> NewHookType(std::string_view text);
// The text as a delete policy when it is one of the three; none otherwise.
std::optional<HookDeletePolicy> NewHookDeletePolicy(std::string_view text);

// What happened to one resource in one phase.
struct ResourceSyncResult {
  kube::ResourceKey resource_key;
  std::vector<std::string> images;
  std::string version;
  int64_t order = 0;
  ResultCode status;
  std::string message;
  HookType hook_type;
  OperationPhase hook_phase;
  SyncPhase sync_phase;
  bool operator==(const ResourceSyncResult&) const = default;
};

// Vetoes an object of the given API resource by returning an error.
using PermissionValidator = std::function<std::optional<errors::Error>(
    const nlohmann::json& object, const vuvedu::kube::APIResource& resource)>;
// Called after each phase and wave that did not fail.
using SyncWaveHook =
    std::function<std::optional<errors::Error>(const SyncPhase& phase, int64_t wave, bool final)>;

}  // namespace vuvedu::engine::sync::common
