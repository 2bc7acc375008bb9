/*
 * Describes how application-set records are encoded and implements the operations on them. Each
 * table ties members to a JSON key and a field number for the codec. Among the operations, the
 * main path runs through the status: SetConditionsAt merges new conditions into the stored ones,
 * sorts them and then has CalculateHealth derive the health from the stored result. The rest
 * converts ignore rules to their application-level form, builds names for a set, looks for the
 * refresh annotation and sorts a tree.
 */
#include "pkg/apis/application/v1alpha1/applicationset.h"

#include <algorithm>
#include <tuple>

namespace vuvedu::application::v1alpha1 {

using codec::Field;

// --- Tables
// ------------------------------------------------------------------------------------

const codec::Table<ApplicationSetSyncPolicy>& ApplicationSetSyncPolicy::CodecTable() {
  using T = ApplicationSetSyncPolicy;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this one-time initialization thread-safe. The tables below follow the same
  // pattern. Changing a key or a number changes the encoded form of the data.
  static const codec::Table<T> table(
      "ApplicationSetSyncPolicy",
      {Field("preserveResourcesOnDeletion", 1, &T::preserve_resources_on_deletion),
       Field("applicationsSync", 2, &T::applications_sync)});
  return table;
}

const codec::Table<ApplicationMatchExpression>& ApplicationMatchExpression::CodecTable() {
  using T = ApplicationMatchExpression;
  static const codec::Table<T> table("ApplicationMatchExpression",
                                     {Field("key", 1, &T::key), Field("operator", 2, &T::operator_),
                                      Field("values", 3, &T::values)});
  return table;
}

const codec::Table<ApplicationSetRolloutStep>& ApplicationSetRolloutStep::CodecTable() {
  using T = ApplicationSetRolloutStep;
  static const codec::Table<T> table(
      "ApplicationSetRolloutStep",
      {Field("matchExpressions", 1, &T::match_expressions), Field("maxUpdate", 2, &T::max_update)});
  return table;
}

const codec::Table<ApplicationSetRolloutStrategy>& ApplicationSetRolloutStrategy::CodecTable() {
  static const codec::Table<ApplicationSetRolloutStrategy> table(
      "ApplicationSetRolloutStrategy", {Field("steps", 1, &ApplicationSetRolloutStrategy::steps)});
  return table;
}

const codec::Table<ApplicationSetStrategy>& ApplicationSetStrategy::CodecTable() {
  using T = ApplicationSetStrategy;
  static const codec::Table<T> table(
      "ApplicationSetStrategy",
      {Field("type", 1, &T::type), Field("rollingSync", 2, &T::rolling_sync),
       Field("deletionOrder", 3, &T::deletion_order)});
  return table;
}

const codec::Table<ApplicationPreservedFields>& ApplicationPreservedFields::CodecTable() {
  using T = ApplicationPreservedFields;
  static const codec::Table<T> table(
      "ApplicationPreservedFields",
      {Field("annotations", 1, &T::annotations), Field("labels", 2, &T::labels)});
  return table;
}

const codec::Table<ApplicationSetResourceIgnoreDifferences>&
ApplicationSetResourceIgnoreDifferences::CodecTable() {
  using T = ApplicationSetResourceIgnoreDifferences;
  static const codec::Table<T> table(
      "ApplicationSetResourceIgnoreDifferences",
      {Field("name", 1, &T::name), Field("jsonPointers", 2, &T::json_pointers),
       Field("jqPathExpressions", 3, &T::jq_path_expressions)});
  return table;
}

const codec::Table<ApplicationSetSpec>& ApplicationSetSpec::CodecTable() {
  using T = ApplicationSetSpec;
  // generators and template are marked to be written even when empty, unlike the optional settings
  // around them. applyNestedSelectors keeps its row, so its value is still carried along although
  // nothing acts on it any more.
  static const codec::Table<T> table(
      "ApplicationSetSpec",
      {Field("goTemplate", 1, &T::go_template), Field("generators", 2, &T::generators).Always(),
       Field("template", 3, &T::template_).Always(), Field("syncPolicy", 4, &T::sync_policy),
       Field("strategy", 5, &T::strategy), Field("preservedFields", 6, &T::preserved_fields),
       Field("goTemplateOptions", 7, &T::go_template_options),
       Field("applyNestedSelectors", 8, &T::apply_nested_selectors),
       Field("ignoreApplicationDifferences", 9, &T::ignore_application_differences),
       Field("templatePatch", 10, &T::template_patch)});
  return table;
}

const codec::Table<ApplicationSetCondition>& ApplicationSetCondition::CodecTable() {
  using T = ApplicationSetCondition;
  static const codec::Table<T> table(
      "ApplicationSetCondition",
      {Field("type", 1, &T::type).Always(), Field("message", 2, &T::message).Always(),
       Field("lastTransitionTime", 3, &T::last_transition_time),
       Field("status", 4, &T::status).Always(), Field("reason", 5, &T::reason).Always()});
  return table;
}

const codec::Table<ApplicationSetApplicationStatus>& ApplicationSetApplicationStatus::CodecTable() {
  using T = ApplicationSetApplicationStatus;
  static const codec::Table<T> table(
      "ApplicationSetApplicationStatus",
      {Field("application", 1, &T::application).Always(),
       Field("lastTransitionTime", 2, &T::last_transition_time),
       Field("message", 3, &T::message).Always(), Field("status", 4, &T::status).Always(),
       Field("step", 5, &T::step).Always(),
       Field("targetRevisions", 6, &T::target_revisions).Always()});
  return table;
}

const codec::Table<ApplicationSetStatus>& ApplicationSetStatus::CodecTable() {
  using T = ApplicationSetStatus;
  static const codec::Table<T> table(
      "ApplicationSetStatus",
      {Field("conditions", 1, &T::conditions),
       Field("applicationStatus", 2, &T::application_status), Field("resources", 3, &T::resources),
       Field("resourcesCount", 4, &T::resources_count),
       Field("health", 5, &T::health).OmitEmpty()});
  return table;
}

const codec::Table<ApplicationSet>& ApplicationSet::CodecTable() {
  using T = ApplicationSet;
  // Number 0 is not a legal protobuf field number: kind and apiVersion belong to the JSON form
  // alone, so a protobuf round trip loses them.
  static const codec::Table<T> table(
      "ApplicationSet",
      {Field("kind", 0, &T::kind), Field("apiVersion", 0, &T::api_version),
       Field("metadata", 1, &T::metadata).Always(), Field("spec", 2, &T::spec).Always(),
       Field("status", 3, &T::status).OmitEmpty()});
  return table;
}

const codec::Table<ApplicationSetList>& ApplicationSetList::CodecTable() {
  using T = ApplicationSetList;
  static const codec::Table<T> table(
      "ApplicationSetList",
      {Field("kind", 0, &T::kind), Field("apiVersion", 0, &T::api_version),
       Field("metadata", 1, &T::metadata).OmitEmpty(), Field("items", 2, &T::items).Always()});
  return table;
}

const codec::Table<ApplicationSetTree>& ApplicationSetTree::CodecTable() {
  static const codec::Table<ApplicationSetTree> table(
      "ApplicationSetTree", {Field("nodes", 1, &ApplicationSetTree::nodes)});
  return table;
}

const codec::Table<ApplicationSetWatchEvent>& ApplicationSetWatchEvent::CodecTable() {
  using T = ApplicationSetWatchEvent;
  static const codec::Table<T> table("ApplicationSetWatchEvent",
                                     {Field("type", 1, &T::type).Always(),
                                      Field("applicationSet", 2, &T::application_set).Always()});
  return table;
}

// --- Operations
// --------------------------------------------------------------------------------

ResourceIgnoreDifferences
ApplicationSetResourceIgnoreDifferences::ToApplicationResourceIgnoreDifferences() const {
  // Group and kind are fixed because the rule is aimed at generated applications. An empty name is
  // passed on as it is, and fields not assigned here keep their defaults.
  ResourceIgnoreDifferences rule;
  rule.group = "dovivudu.re";
  rule.kind = "Application";
  rule.name = name;
  rule.json_pointers = json_pointers;
  rule.jq_path_expressions = jq_path_expressions;
  return rule;
}

std::vector<ResourceIgnoreDifferences> ToApplicationIgnoreDifferences(
    const ApplicationSetIgnoreDifferences& rules) {
  std::vector<ResourceIgnoreDifferences> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) out.push_back(rule.ToApplicationResourceIgnoreDifferences());
  return out;
}

void ApplicationSetStatus::SetConditions(const std::vector<ApplicationSetCondition>& conditions,
                                         const std::map<std::string, bool>& evaluated_types) {
  // Reads the clock once, so times filled in during this call are the same. SetConditionsAt takes
  // the time as an argument, which lets a caller fix it.
  SetConditionsAt(conditions, evaluated_types, std::chrono::system_clock::now());
}

void ApplicationSetStatus::SetConditionsAt(const std::vector<ApplicationSetCondition>& updates,
                                           const std::map<std::string, bool>& evaluated_types,
                                           codec::Time now) {
  // A type listed with false is treated like one that is not listed.
  auto evaluated = [&](const std::string& type) {
    auto it = evaluated_types.find(type);
    return it != evaluated_types.end() && it->second;
  };
  // Times carry the precision they are stored with.
  now = std::chrono::floor<std::chrono::seconds>(now);

  // Collected apart from conditions, because the second loop still searches the old entries for
  // unchanged ones.
  std::vector<ApplicationSetCondition> result;
  for (const auto& condition : conditions) {
    // Entries of evaluated types are dropped here and can return only through the second loop. If
    // ErrorOccurred is evaluated but absent from updates, an old ErrorOccurred condition therefore
    // disappears.
    if (evaluated(condition.type)) continue;
    result.push_back(condition);
    if (!result.back().last_transition_time) result.back().last_transition_time = now;
  }
  for (const auto& update : updates) {
    // An update whose type is not marked evaluated is ignored, even if no condition of that type
    // exists yet.
    if (!evaluated(update.type)) continue;
    ApplicationSetCondition next = update;
    if (!next.last_transition_time) next.last_transition_time = now;
    auto existing = std::find_if(conditions.begin(), conditions.end(),
                                 [&](const auto& c) { return c.type == update.type; });
    // Equal message, reason and status mean nothing changed, so the stored entry is taken whole
    // and its time wins over the update's. A condition stored with 10:00 and reported unchanged at
    // 10:05 keeps 10:00; with a new message and no time of its own it gets 10:05.
    if (existing != conditions.end() && existing->message == update.message &&
        existing->reason == update.reason && existing->status == update.status) {
      next = *existing;
    }
    result.push_back(std::move(next));
  }
  // Gives a fixed order whatever order the updates came in. Time only breaks ties between entries
  // whose four strings are equal, and a missing time sorts as the clock's epoch.
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    auto time = [](const ApplicationSetCondition& c) {
      return c.last_transition_time.value_or(codec::Time());
    };
    return std::tie(a.type, a.status, a.reason, a.message) <
               std::tie(b.type, b.status, b.reason, b.message) ||
           (std::tie(a.type, a.status, a.reason, a.message) ==
                std::tie(b.type, b.status, b.reason, b.message) &&
            time(a) < time(b));
  });
  // Must come before the health is computed, since CalculateHealth reads conditions.
  conditions = std::move(result);
  health = CalculateHealth();
}

HealthStatus ApplicationSetStatus::CalculateHealth() const {
  HealthStatus result;
  if (conditions.empty()) {
    result.status = "Unknown";
    result.message = "No status conditions found for ApplicationSet";
    return result;
  }
  // Candidates are only remembered during the scan, because an error later in the list must still
  // win.
  const ApplicationSetCondition* up_to_date = nullptr;
  const ApplicationSetCondition* progressing = nullptr;
  for (const auto& condition : conditions) {
    // False and Unknown conditions have no influence: ErrorOccurred at False with
    // ResourcesUpToDate at True gives Healthy.
    if (condition.status != "True") continue;
    if (condition.type == kApplicationSetConditionErrorOccurred) {
      result.status = "Degraded";
      result.message = condition.message;
      return result;
    }
    if (condition.type == kApplicationSetConditionResourcesUpToDate) up_to_date = &condition;
    if (condition.type == kApplicationSetConditionRolloutProgressing) progressing = &condition;
  }
  // Tested first, so a running rollout hides an up-to-date condition wherever the two stand in the
  // list.
  if (progressing != nullptr) {
    result.status = "Progressing";
    result.message = progressing->message;
  } else if (up_to_date != nullptr) {
    result.status = "Healthy";
    result.message = up_to_date->message;
  } else {
    // Conditions exist, but none of the three types looked for is True; the message tells this
    // case from the empty list above.
    result.status = "Unknown";
    result.message = "Waiting for health status to be determined";
  }
  return result;
}

std::string ApplicationSet::RBACName(const std::string& default_namespace) const {
  // The project comes from the template, so the set is named under the same project as its
  // template, with default for an empty one.
  std::string project =
      spec.template_.spec.project.empty() ? "default" : spec.template_.spec.project;
  const std::string& ns = metadata.namespace_;
  // The namespace is included only when all three tests hold. With default namespace vorncd and
  // project p, a set named s in team-a gives p/team-a/s, while one in vorncd or without a
  // namespace gives p/s.
  if (!default_namespace.empty() && !ns.empty() && ns != default_namespace) {
    return project + "/" + ns + "/" + metadata.name;
  }
  return project + "/" + metadata.name;
}

std::string ApplicationSet::QualifiedName() const {
  if (metadata.namespace_.empty()) return metadata.name;
  return metadata.namespace_ + "/" + metadata.name;
}

bool ApplicationSet::RefreshRequired() const {
  return metadata.annotations.contains(std::string(kApplicationSetRefreshAnnotation));
}

void ApplicationSetTree::Normalize() {
  // std::sort is not stable, so nodes with equal full names may end up in either order.
  std::sort(nodes.begin(), nodes.end(), [](const ResourceNode& a, const ResourceNode& b) {
    return a.FullName() < b.FullName();
  });
}

}  // namespace vuvedu::application::v1alpha1
