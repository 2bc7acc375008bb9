// How an application is synced: the sync policy with its options and retry back-off, the
// requested operation, its state and results, the history of completed syncs, and what the last
// comparison used.
//
//   SyncOptions opts;
//   opts = opts.AddOption("CreateNamespace=true");
//   auto when = policy.retry->NextRetryAt(last_attempt, state.retry_count);  // Result<Time>
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/apis/meta/v1/types.h"
#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

// Sync engine names stored in these records.
// Operation phases (OperationState.phase, ResourceResult.hookPhase).
inline constexpr std::string_view kOperationRunning = "Running";
inline constexpr std::string_view kOperationTerminating = "Terminating";
inline constexpr std::string_view kOperationFailed = "Failed";
inline constexpr std::string_view kOperationError = "Error";
inline constexpr std::string_view kOperationSucceeded = "Succeeded";
// True only for "Succeeded".
inline bool OperationPhaseSuccessful(std::string_view phase) { return phase == kOperationSucceeded; }
// Result codes (ResourceResult.status).
inline constexpr std::string_view kResultCodeSynced = "Synced";
inline constexpr std::string_view kResultCodeSyncFailed = "SyncFailed";
inline constexpr std::string_view kResultCodePruned = "Pruned";
inline constexpr std::string_view kResultCodePruneSkipped = "PruneSkipped";
// Hook types (ResourceResult.hookType) and sync phases (ResourceResult.syncPhase).
inline constexpr std::string_view kHookTypePreSync = "PreSync";
inline constexpr std::string_view kHookTypeSync = "Sync";
inline constexpr std::string_view kHookTypePostSync = "PostSync";
inline constexpr std::string_view kHookTypeSyncFail = "SyncFail";
inline constexpr std::string_view kHookTypeSkip = "Skip";
inline constexpr std::string_view kSyncPhasePreSync = "PreSync";
inline constexpr std::string_view kSyncPhaseSync = "Sync";
inline constexpr std::string_view kSyncPhasePostSync = "PostSync";
inline constexpr std::string_view kSyncPhaseSyncFail = "SyncFail";

// Automated sync settings; each flag may be unset (different from false).
struct SyncPolicyAutomated {
  std::optional<bool> prune;
  std::optional<bool> self_heal;
  std::optional<bool> allow_empty;
  std::optional<bool> enabled;  // unset counts as true

  bool GetPrune() const { return prune.value_or(false); }
  bool GetSelfHeal() const { return self_heal.value_or(false); }
  bool GetAllowEmpty() const { return allow_empty.value_or(false); }
  bool operator==(const SyncPolicyAutomated&) const = default;
  static const codec::Table<SyncPolicyAutomated>& CodecTable();
};

struct ManagedNamespaceMetadata {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  bool operator==(const ManagedNamespaceMetadata&) const = default;
  static const codec::Table<ManagedNamespaceMetadata>& CodecTable();
};

// Option texts: "Name" or "Name=value".
struct SyncOptions : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // The list with `option` appended, unless an equal text is in it.
  SyncOptions AddOption(std::string_view option) const;
  // The list without its first item equal to `option`.
  SyncOptions RemoveOption(std::string_view option) const;
  bool HasOption(std::string_view option) const;
  // The value of the first "name=value" item, or nullopt.
  std::optional<std::string> GetOptionValue(std::string_view name) const;
};

// Whether the sync understands `option` (as written in an application's sync policy): one of the
// names it knows with one of that name's values, matched exactly, as the sync matches them.
// Errors: "not an option the sync knows (ApplyOutOfSyncOnly, ...)", "Prune takes true, false or
// confirm".
errors::Status ValidateSyncOption(std::string_view option);

struct Backoff {
  std::string duration;  // seconds as a bare integer, or a duration text ("2m")
  std::optional<int64_t> factor;
  std::string max_duration;
  bool operator==(const Backoff&) const = default;
  static const codec::Table<Backoff>& CodecTable();
};

struct RetryStrategy {
  int64_t limit = 0;
  std::optional<Backoff> backoff;
  bool refresh = false;

  // When the next retry is due: last attempt + base × factor^retry_count, capped (defaults: 5 s,
  // factor 2, cap 3 min). Error "unable to parse %s as a duration" for a bad duration text.
  errors::Result<codec::Time> NextRetryAt(codec::Time last_attempt, int64_t retry_count) const;
  bool operator==(const RetryStrategy&) const = default;
  static const codec::Table<RetryStrategy>& CodecTable();
};

struct SyncPolicy {
  std::optional<SyncPolicyAutomated> automated;
  SyncOptions sync_options;
  std::optional<RetryStrategy> retry;
  std::optional<ManagedNamespaceMetadata> managed_namespace_metadata;

  // `automated` present with `enabled` unset or true.
  bool IsAutomatedSyncEnabled() const;
  bool IsZero() const;
  bool operator==(const SyncPolicy&) const = default;
  static const codec::Table<SyncPolicy>& CodecTable();
};

struct OperationInitiator {
  std::string username;
  bool automated = false;
  bool operator==(const OperationInitiator&) const = default;
  static const codec::Table<OperationInitiator>& CodecTable();
};

struct SyncStrategyApply {
  bool force = false;
  bool operator==(const SyncStrategyApply&) const = default;
  static const codec::Table<SyncStrategyApply>& CodecTable();
};

struct SyncStrategyHook {
  SyncStrategyApply sync_strategy_apply;  // inline
  bool operator==(const SyncStrategyHook&) const = default;
  static const codec::Table<SyncStrategyHook>& CodecTable();
};

struct SyncStrategy {
  std::optional<SyncStrategyApply> apply;
  std::optional<SyncStrategyHook> hook;

  bool Force() const;
  bool operator==(const SyncStrategy&) const = default;
  static const codec::Table<SyncStrategy>& CodecTable();
};

// A resource selector of a partial sync.
struct SyncOperationResource {
  std::string group;
  std::string kind;
  std::string name;
  std::string namespace_;
  bool exclude = false;  // in memory only ("!" selectors)

  // Same name, kind and group; the selector's namespace empty or equal.
  bool HasIdentity(std::string_view name, std::string_view ns,
                   const metav1::GroupVersionKind& gvk) const;
  // Group, kind and name each "*" or equal; namespace "*", empty or equal.
  bool Compare(std::string_view name, std::string_view ns,
               const metav1::GroupVersionKind& gvk) const;
  bool operator==(const SyncOperationResource&) const = default;
  static const codec::Table<SyncOperationResource>& CodecTable();
};

struct SyncOperation {
  std::string revision;
  bool prune = false;
  bool dry_run = false;
  std::optional<SyncStrategy> sync_strategy;
  std::vector<SyncOperationResource> resources;
  std::optional<ApplicationSource> source;
  std::vector<std::string> manifests;
  SyncOptions sync_options;
  ApplicationSources sources;
  std::vector<std::string> revisions;
  int64_t self_heal_attempts_count = 0;  // JSON "autoHealAttemptsCount"

  bool IsApplyStrategy() const { return sync_strategy && sync_strategy->apply.has_value(); }
  bool operator==(const SyncOperation&) const = default;
  static const codec::Table<SyncOperation>& CodecTable();
};

struct Operation {
  std::optional<SyncOperation> sync;
  OperationInitiator initiated_by;
  std::vector<Info> info;
  RetryStrategy retry;

  bool DryRun() const { return sync && sync->dry_run; }
  bool operator==(const Operation&) const = default;
  static const codec::Table<Operation>& CodecTable();
};

struct ResourceResult {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string status;
  std::string message;
  std::string hook_type;
  std::string hook_phase;
  std::string sync_phase;
  std::vector<std::string> images;

  metav1::GroupVersionKind GroupVersionKind() const { return {group, version, kind}; }
  bool operator==(const ResourceResult&) const = default;
  static const codec::Table<ResourceResult>& CodecTable();
};

struct ResourceResults : std::vector<ResourceResult> {
  using std::vector<ResourceResult>::vector;
  // The first result equal in all five; {0, nullptr} when none.
  std::pair<int, const ResourceResult*> Find(std::string_view group, std::string_view kind,
                                             std::string_view ns, std::string_view name,
                                             std::string_view sync_phase) const;
  // Results "PruneSkipped" whose message lacks "no prune".
  int PruningRequired() const;
};

struct SyncOperationResult {
  ResourceResults resources;
  std::string revision;
  ApplicationSource source;
  ApplicationSources sources;
  std::vector<std::string> revisions;
  std::optional<ManagedNamespaceMetadata> managed_namespace_metadata;
  bool operator==(const SyncOperationResult&) const = default;
  static const codec::Table<SyncOperationResult>& CodecTable();
};

struct OperationState {
  Operation operation;
  std::string phase;
  std::string message;
  std::optional<SyncOperationResult> sync_result;
  codec::Time started_at;
  std::optional<codec::Time> finished_at;
  int64_t retry_count = 0;
  bool operator==(const OperationState&) const = default;
  static const codec::Table<OperationState>& CodecTable();
};

struct RevisionHistory {
  std::string revision;
  codec::Time deployed_at;
  int64_t id = 0;
  ApplicationSource source;
  std::optional<codec::Time> deploy_started_at;
  ApplicationSources sources;
  std::vector<std::string> revisions;
  OperationInitiator initiated_by;
  bool operator==(const RevisionHistory&) const = default;
  static const codec::Table<RevisionHistory>& CodecTable();
};

// Completed syncs, oldest first.
struct RevisionHistories : std::vector<RevisionHistory> {
  using std::vector<RevisionHistory>::vector;
  // The last n entries (n < 0 counts as 0).
  RevisionHistories Trunc(int n) const;
  // A copy of the last entry; the list must not be empty.
  RevisionHistory LastRevisionHistory() const { return back(); }
};

struct ComparedTo {
  ApplicationSource source;
  ApplicationDestination destination;
  ApplicationSources sources;
  IgnoreDifferences ignore_differences;
  bool operator==(const ComparedTo&) const = default;
  static const codec::Table<ComparedTo>& CodecTable();
};

// Duration text of retry settings: a bare integer counts seconds, else Go duration syntax.
// Error "unable to parse %s as a duration".
errors::Result<std::chrono::nanoseconds> ParseStringToDuration(std::string_view text);

}  // namespace vuvedu::application::v1alpha1
