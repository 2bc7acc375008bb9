// The application set resource (ApplicationSet).
//
// An application set produces many applications from one template: its
// generators yield parameter sets, each set is rendered into the template, and
// the resulting applications are created, updated or deleted according to its
// sync policy. The generation itself lives in the application-set generation
// component; these are the records and their small operations.
//
//   status.SetConditions(new_conditions, {{"ErrorOccurred", true}});
//   HealthStatus health = status.CalculateHealth();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "pkg/apis/application/v1alpha1/applicationset_template.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/generators.h"
#include "pkg/apis/application/v1alpha1/status.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/codec/codec.h"

namespace vuvedu::application::v1alpha1 {

// The annotation that asks for an application set to be generated again.
inline constexpr std::string_view kApplicationSetRefreshAnnotation =
    common::kAnnotationApplicationSetRefresh;

// How generated applications relate to the set: "create-only", "create-update",
// "create-delete" or "sync".
struct ApplicationsSyncPolicy {
  static bool AllowUpdate(std::string_view policy) {
    return policy == "create-update" || policy == "sync";
  }
  static bool AllowDelete(std::string_view policy) {
    return policy == "sync" || policy == "create-delete";
  }
};

struct ApplicationSetSyncPolicy {
  bool preserve_resources_on_deletion = false;
  std::optional<std::string> applications_sync;

  bool operator==(const ApplicationSetSyncPolicy&) const = default;
  static const codec::Table<ApplicationSetSyncPolicy>& CodecTable();
};

struct ApplicationMatchExpression {
  std::string key;
  std::string operator_;
  std::vector<std::string> values;

  bool operator==(const ApplicationMatchExpression&) const = default;
  static const codec::Table<ApplicationMatchExpression>& CodecTable();
};

struct ApplicationSetRolloutStep {
  std::vector<ApplicationMatchExpression> match_expressions;
  std::optional<codec::IntOrString> max_update;  // a count or a percentage

  bool operator==(const ApplicationSetRolloutStep&) const = default;
  static const codec::Table<ApplicationSetRolloutStep>& CodecTable();
};

struct ApplicationSetRolloutStrategy {
  std::vector<ApplicationSetRolloutStep> steps;

  bool operator==(const ApplicationSetRolloutStrategy&) const = default;
  static const codec::Table<ApplicationSetRolloutStrategy>& CodecTable();
};

struct ApplicationSetStrategy {
  std::string type;
  std::optional<ApplicationSetRolloutStrategy> rolling_sync;
  std::string deletion_order;  // "AllAtOnce" or "Reverse"

  bool operator==(const ApplicationSetStrategy&) const = default;
  static const codec::Table<ApplicationSetStrategy>& CodecTable();
};

struct ApplicationPreservedFields {
  std::vector<std::string> annotations;
  std::vector<std::string> labels;

  bool operator==(const ApplicationPreservedFields&) const = default;
  static const codec::Table<ApplicationPreservedFields>& CodecTable();
};

// Fields of existing applications that updates of the set leave alone.
struct ApplicationSetResourceIgnoreDifferences {
  std::string name;  // the application; empty: all
  std::vector<std::string> json_pointers;
  std::vector<std::string> jq_path_expressions;

  // The application-level rule: group "dovivudu.re", kind "Application", this
  // name, the same pointers and expressions.
  ResourceIgnoreDifferences ToApplicationResourceIgnoreDifferences() const;

  bool operator==(const ApplicationSetResourceIgnoreDifferences&) const = default;
  static const codec::Table<ApplicationSetResourceIgnoreDifferences>& CodecTable();
};

using ApplicationSetIgnoreDifferences = std::vector<ApplicationSetResourceIgnoreDifferences>;

std::vector<ResourceIgnoreDifferences> ToApplicationIgnoreDifferences(
    const ApplicationSetIgnoreDifferences& rules);

struct ApplicationSetSpec {
  bool go_template = false;
  std::vector<ApplicationSetGenerator> generators;
  ApplicationSetTemplate template_;
  std::optional<ApplicationSetSyncPolicy> sync_policy;
  std::optional<ApplicationSetStrategy> strategy;
  std::optional<ApplicationPreservedFields> preserved_fields;
  std::vector<std::string> go_template_options;
  bool apply_nested_selectors = false;  // no longer read
  ApplicationSetIgnoreDifferences ignore_application_differences;
  std::optional<std::string> template_patch;

  bool operator==(const ApplicationSetSpec&) const = default;
  static const codec::Table<ApplicationSetSpec>& CodecTable();
};

struct ApplicationSetCondition {
  std::string type;
  std::string message;
  std::optional<codec::Time> last_transition_time;
  std::string status;  // "True", "False" or "Unknown"
  std::string reason;

  bool operator==(const ApplicationSetCondition&) const = default;
  static const codec::Table<ApplicationSetCondition>& CodecTable();
};

// Condition types and statuses the set's health is derived from.
inline constexpr std::string_view kApplicationSetConditionErrorOccurred = "ErrorOccurred";
inline constexpr std::string_view kApplicationSetConditionResourcesUpToDate = "ResourcesUpToDate";
inline constexpr std::string_view kApplicationSetConditionRolloutProgressing = "RolloutProgressing";

struct ApplicationSetApplicationStatus {
  std::string application;
  std::optional<codec::Time> last_transition_time;
  std::string message;
  std::string status;
  std::string step;
  std::vector<std::string> target_revisions;

  bool operator==(const ApplicationSetApplicationStatus&) const = default;
  static const codec::Table<ApplicationSetApplicationStatus>& CodecTable();
};

struct ApplicationSetStatus {
  std::vector<ApplicationSetCondition> conditions;
  std::vector<ApplicationSetApplicationStatus> application_status;
  std::vector<ResourceStatus> resources;
  int64_t resources_count = 0;
  HealthStatus health;

  // Replaces the conditions of the evaluated types (map value true) with the
  // new ones of those types, keeping the earlier transition time of a condition
  // that did not change; conditions of other types stay. The result is sorted
  // by type, status, reason, message and time, and the health is recomputed.
  // Missing transition times become now.
  void SetConditions(const std::vector<ApplicationSetCondition>& conditions,
                     const std::map<std::string, bool>& evaluated_types);
  void SetConditionsAt(const std::vector<ApplicationSetCondition>& conditions,
                       const std::map<std::string, bool>& evaluated_types, codec::Time now);

  // The health derived from the conditions: Degraded on an error, Progressing
  // during a rollout, Healthy when up to date, else Unknown. No transition
  // time.
  HealthStatus CalculateHealth() const;

  bool operator==(const ApplicationSetStatus&) const = default;
  static const codec::Table<ApplicationSetStatus>& CodecTable();
};

struct ApplicationSet {
  std::string api_version;
  std::string kind;
  metav1::ObjectMeta metadata;
  ApplicationSetSpec spec;
  ApplicationSetStatus status;

  // The name RBAC checks use: project/name, or project/namespace/name when the
  // set lives outside a non-empty `default_namespace`.
  std::string RBACName(const std::string& default_namespace) const;
  // namespace/name, or the name alone without a namespace.
  std::string QualifiedName() const;
  // Whether the refresh annotation is present, whatever its value.
  bool RefreshRequired() const;

  bool operator==(const ApplicationSet&) const = default;
  static const codec::Table<ApplicationSet>& CodecTable();
};

struct ApplicationSetList {
  std::string api_version;
  std::string kind;
  metav1::ListMeta metadata;
  std::vector<ApplicationSet> items;

  bool operator==(const ApplicationSetList&) const = default;
  static const codec::Table<ApplicationSetList>& CodecTable();
};

// The resources a set manages directly.
struct ApplicationSetTree {
  std::vector<ResourceNode> nodes;

  // Sorts the nodes by full name.
  void Normalize();

  bool operator==(const ApplicationSetTree&) const = default;
  static const codec::Table<ApplicationSetTree>& CodecTable();
};

struct ApplicationSetWatchEvent {
  std::string type;
  ApplicationSet application_set;

  bool operator==(const ApplicationSetWatchEvent&) const = default;
  static const codec::Table<ApplicationSetWatchEvent>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
