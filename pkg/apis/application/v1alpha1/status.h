// What the controller last observed of an application: sync and health state, managed
// resources, history, operation state, conditions, summary and source hydration.
//
//   auto [res, found] = app.status.FindResource(engine::kube::NewResourceKey("apps", "Deployment",
//                                                                         "default", "web"));
//   app.status.SetConditions({{"ComparisonError", "boom"}}, {"ComparisonError"});
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/apis/application/v1alpha1/sync.h"
#include "pkg/apis/meta/v1/types.h"
#include "pkg/codec/codec.h"

namespace vuvedu::application::v1alpha1 {

// Sync status codes.
inline constexpr std::string_view kSyncStatusCodeUnknown = "Unknown";
inline constexpr std::string_view kSyncStatusCodeSynced = "Synced";
inline constexpr std::string_view kSyncStatusCodeOutOfSync = "OutOfSync";

// Health codes, best to worst.
inline constexpr std::string_view kHealthStatusHealthy = "Healthy";
inline constexpr std::string_view kHealthStatusSuspended = "Suspended";
inline constexpr std::string_view kHealthStatusProgressing = "Progressing";
inline constexpr std::string_view kHealthStatusMissing = "Missing";
inline constexpr std::string_view kHealthStatusDegraded = "Degraded";
inline constexpr std::string_view kHealthStatusUnknown = "Unknown";

// Condition types.
inline constexpr std::string_view kApplicationConditionInvalidSpecError = "InvalidSpecError";
inline constexpr std::string_view kApplicationConditionComparisonError = "ComparisonError";
inline constexpr std::string_view kApplicationConditionUnknownError = "UnknownError";
inline constexpr std::string_view kApplicationConditionSharedResourceWarning =
    "SharedResourceWarning";
inline constexpr std::string_view kApplicationConditionRepeatedResourceWarning =
    "RepeatedResourceWarning";
inline constexpr std::string_view kApplicationConditionExcludedResourceWarning =
    "ExcludedResourceWarning";

struct SyncStatus {
  std::string status;
  ComparedTo compared_to;
  std::string revision;
  std::vector<std::string> revisions;
  bool operator==(const SyncStatus&) const = default;
  static const codec::Table<SyncStatus>& CodecTable();
};

// Health of a whole application.
struct AppHealthStatus {
  std::string status;
  std::string message;
  std::optional<codec::Time> last_transition_time;
  bool operator==(const AppHealthStatus&) const = default;
  static const codec::Table<AppHealthStatus>& CodecTable();
};

// Stored health of one resource.
struct HealthStatus {
  std::string status;
  std::string message;
  std::optional<codec::Time> last_transition_time;
  bool operator==(const HealthStatus&) const = default;
  static const codec::Table<HealthStatus>& CodecTable();
};

struct ResourceStatus {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string status;
  std::optional<HealthStatus> health;
  bool hook = false;
  bool requires_pruning = false;
  int64_t sync_wave = 0;
  bool requires_deletion_confirmation = false;

  metav1::GroupVersionKind GroupVersionKind() const { return {group, version, kind}; }
  bool operator==(const ResourceStatus&) const = default;
  static const codec::Table<ResourceStatus>& CodecTable();
};

struct ApplicationCondition {
  std::string type;
  std::string message;
  std::optional<codec::Time> last_transition_time;

  // The type ends with "Error".
  bool IsError() const { return type.ends_with("Error"); }
  bool operator==(const ApplicationCondition&) const = default;
  static const codec::Table<ApplicationCondition>& CodecTable();
};

struct ApplicationSummary {
  std::vector<std::string> external_urls;
  std::vector<std::string> images;
  bool operator==(const ApplicationSummary&) const = default;
  static const codec::Table<ApplicationSummary>& CodecTable();
};

struct HydrateOperation {
  codec::Time started_at;
  std::optional<codec::Time> finished_at;
  std::string phase;  // "Hydrated" when complete
  std::string message;
  std::string dry_sha;
  std::string hydrated_sha;
  SourceHydrator source_hydrator;
  bool operator==(const HydrateOperation&) const = default;
  static const codec::Table<HydrateOperation>& CodecTable();
};

struct SuccessfulHydrateOperation {
  std::string dry_sha;
  std::string hydrated_sha;
  SourceHydrator source_hydrator;
  bool operator==(const SuccessfulHydrateOperation&) const = default;
  static const codec::Table<SuccessfulHydrateOperation>& CodecTable();
};

struct SourceHydratorStatus {
  std::optional<SuccessfulHydrateOperation> last_successful_operation;
  std::optional<HydrateOperation> current_operation;
  bool operator==(const SourceHydratorStatus&) const = default;
  static const codec::Table<SourceHydratorStatus>& CodecTable();
};

struct ApplicationStatus {
  std::vector<ResourceStatus> resources;
  SyncStatus sync;
  AppHealthStatus health;
  RevisionHistories history;
  std::vector<ApplicationCondition> conditions;
  std::optional<codec::Time> reconciled_at;
  std::optional<OperationState> operation_state;
  std::optional<codec::Time> observed_at;
  ApplicationSourceType source_type;
  ApplicationSummary summary;
  std::string resource_health_source;  // "" (inline) or "appTree"
  std::vector<ApplicationSourceType> source_types;
  std::string controller_namespace;
  SourceHydratorStatus source_hydrator;

  // A copy of the first resource with the key's group, kind, namespace and name.
  std::pair<ResourceStatus, bool> FindResource(const engine::kube::ResourceKey& key) const;
  // sync.revisions, else [sync.revision] when set, else empty.
  std::vector<std::string> GetRevisions() const;
  // reconciledAt absent, or reconciledAt + timeout before now.
  bool Expired(std::chrono::nanoseconds timeout) const;
  bool Expired(std::chrono::nanoseconds timeout, codec::Time now) const;
  // Replaces the conditions of the evaluated types with `conditions` (keeping an existing one
  // with the same type and message, transition time included), stamps missing times with now,
  // and sorts by type/message/time.
  void SetConditions(std::vector<ApplicationCondition> conditions,
                     const std::set<std::string, std::less<>>& evaluated_types);
  void SetConditions(std::vector<ApplicationCondition> conditions,
                     const std::set<std::string, std::less<>>& evaluated_types, codec::Time now);
  // The conditions of the given types, in stored order.
  std::vector<ApplicationCondition> GetConditions(
      const std::set<std::string, std::less<>>& types) const;

  bool operator==(const ApplicationStatus&) const = default;
  static const codec::Table<ApplicationStatus>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
