/*
 * Answers questions about an application's recorded status and maintains its condition list.
 * Lookups scan the stored vectors and hand back copies, so callers hold nothing that points into
 * the status. SetConditions is the one method here that changes state: it builds a merged, sorted
 * list aside and swaps it in at the end. The second half describes the status types to the codec,
 * one table per type. Each table is a function-local static, built once on the first CodecTable()
 * call, even if threads race, and then shared by reference.
 */
#include "pkg/apis/application/v1alpha1/status.h"

#include <algorithm>

#include "util/duration/rfc3339.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Table;

// The scan is linear and the version plays no part in the match. On a miss the first half of the
// pair is a default ResourceStatus, so callers must test the bool before using it.
std::pair<ResourceStatus, bool> ApplicationStatus::FindResource(
    const engine::kube::ResourceKey& key) const {
  for (const auto& r : resources) {
    // Namespaces must be equal here: an empty namespace in the key finds only a resource stored
    // with an empty one, and does not stand for any namespace.
    if (r.group == key.group && r.kind == key.kind && r.namespace_ == key.namespace_ &&
        r.name == key.name) {
      return {r, true};
    }
  }
  return {ResourceStatus{}, false};
}

// The list wins when both fields are set: with revision "abc" and revisions x and y, the result is
// x and y. An empty single revision gives an empty list, not a list holding one empty string.
std::vector<std::string> ApplicationStatus::GetRevisions() const {
  if (!sync.revisions.empty()) return sync.revisions;
  if (!sync.revision.empty()) return {sync.revision};
  return {};
}

// Reads the system clock and defers to the overload below, which takes the time as an argument so
// that results can be reproduced.
bool ApplicationStatus::Expired(std::chrono::nanoseconds timeout) const {
  return Expired(timeout, std::chrono::system_clock::now());
}

bool ApplicationStatus::Expired(std::chrono::nanoseconds timeout, codec::Time now) const {
  if (!reconciled_at) return true;
  // The comparison is strict, so a status whose deadline equals now has not expired yet.
  // Reconciled 10 minutes ago, it is expired for a timeout of 5 minutes but not for one of 15.
  return *reconciled_at + timeout < now;
}

void ApplicationStatus::SetConditions(std::vector<ApplicationCondition> new_conditions,
                                      const std::set<std::string, std::less<>>& evaluated) {
  SetConditions(std::move(new_conditions), evaluated, std::chrono::system_clock::now());
}

// Works in three steps: carry over conditions whose type was not evaluated, add the new ones, then
// sort. The member is read throughout the first two steps, so the result is collected separately.
void ApplicationStatus::SetConditions(std::vector<ApplicationCondition> new_conditions,
                                      const std::set<std::string, std::less<>>& evaluated,
                                      codec::Time now) {
  std::vector<ApplicationCondition> result;
  for (const auto& c : conditions) {
    // A condition of an evaluated type survives only if new_conditions reports it again.
    // Evaluating a type and passing nothing for it therefore clears it.
    if (evaluated.contains(c.type)) continue;
    auto kept = c;
    if (!kept.last_transition_time) kept.last_transition_time = now;
    result.push_back(std::move(kept));
  }
  for (auto& c : new_conditions) {
    // Stamping before the search does no harm to a repeated condition, because the stored one is
    // pushed in its place below and brings its own time.
    if (!c.last_transition_time) c.last_transition_time = now;
    auto existing = std::find_if(conditions.begin(), conditions.end(),
                                 [&](const ApplicationCondition& e) { return e.type == c.type; });
    // An unchanged message means the condition has not changed state, so the earlier transition
    // time must stay. "boom" repeated keeps its old time, while "bang" replacing "boom" takes the
    // new one.
    if (existing != conditions.end() && existing->message == c.message) {
      result.push_back(*existing);
    } else {
      result.push_back(std::move(c));
    }
  }
  // The sort key is plain text, so messages order by character and "10" comes before "9". A fixed
  // order keeps the stored list from depending on the order in which conditions were reported.
  auto key = [](const ApplicationCondition& c) {
    std::string time = c.last_transition_time ? duration::FormatRFC3339(*c.last_transition_time)
                                              : std::string("<nil>");
    return c.type + "/" + c.message + "/" + time;
  };
  std::sort(result.begin(), result.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // Replacing the member has to come last, since the search above still needs the old conditions.
  conditions = std::move(result);
}

// Types match by exact text, and an empty set selects nothing.
std::vector<ApplicationCondition> ApplicationStatus::GetConditions(
    const std::set<std::string, std::less<>>& types) const {
  std::vector<ApplicationCondition> out;
  for (const auto& c : conditions) {
    if (types.contains(c.type)) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables

const Table<SyncStatus>& SyncStatus::CodecTable() {
  using R = SyncStatus;
  // Names and numbers are spelled out rather than derived from the C++ members, so renaming a
  // member leaves them unchanged.
  static const Table<R> table("SyncStatus", {
      Field("status", 1, &R::status).Always(),
      Field("comparedTo", 2, &R::compared_to),
      Field("revision", 3, &R::revision),
      Field("revisions", 4, &R::revisions),
  });
  return table;
}

const Table<AppHealthStatus>& AppHealthStatus::CodecTable() {
  using R = AppHealthStatus;
  static const Table<R> table("AppHealthStatus", {
      Field("status", 1, &R::status),
      Field("message", 2, &R::message),
      Field("lastTransitionTime", 3, &R::last_transition_time),
  });
  return table;
}

const Table<HealthStatus>& HealthStatus::CodecTable() {
  using R = HealthStatus;
  // Same names and numbers as AppHealthStatus, but a separate type with its own table; a field
  // added to one does not appear in the other.
  static const Table<R> table("HealthStatus", {
      Field("status", 1, &R::status),
      Field("message", 2, &R::message),
      Field("lastTransitionTime", 3, &R::last_transition_time),
  });
  return table;
}

const Table<ResourceStatus>& ResourceStatus::CodecTable() {
  using R = ResourceStatus;
  // The member is namespace_ because namespace is a C++ keyword; the codec name has no underscore.
  static const Table<R> table("ResourceStatus", {
      Field("group", 1, &R::group),
      Field("version", 2, &R::version),
      Field("kind", 3, &R::kind),
      Field("namespace", 4, &R::namespace_),
      Field("name", 5, &R::name),
      Field("status", 6, &R::status),
      Field("health", 7, &R::health),
      Field("hook", 8, &R::hook),
      Field("requiresPruning", 9, &R::requires_pruning),
      Field("syncWave", 10, &R::sync_wave),
      Field("requiresDeletionConfirmation", 11, &R::requires_deletion_confirmation),
  });
  return table;
}

const Table<ApplicationCondition>& ApplicationCondition::CodecTable() {
  using R = ApplicationCondition;
  static const Table<R> table("ApplicationCondition", {
      Field("type", 1, &R::type).Always(),
      Field("message", 2, &R::message).Always(),
      Field("lastTransitionTime", 3, &R::last_transition_time),
  });
  return table;
}

const Table<ApplicationSummary>& ApplicationSummary::CodecTable() {
  using R = ApplicationSummary;
  static const Table<R> table("ApplicationSummary", {
      Field("externalURLs", 1, &R::external_urls),
      Field("images", 2, &R::images),
  });
  return table;
}

const Table<HydrateOperation>& HydrateOperation::CodecTable() {
  using R = HydrateOperation;
  static const Table<R> table("HydrateOperation", {
      Field("startedAt", 1, &R::started_at),
      Field("finishedAt", 2, &R::finished_at),
      Field("phase", 3, &R::phase).Always(),
      Field("message", 4, &R::message).Always(),
      Field("drySHA", 5, &R::dry_sha),
      Field("hydratedSHA", 6, &R::hydrated_sha),
      Field("sourceHydrator", 7, &R::source_hydrator),
  });
  return table;
}

const Table<SuccessfulHydrateOperation>& SuccessfulHydrateOperation::CodecTable() {
  using R = SuccessfulHydrateOperation;
  // Numbering starts at 5 so that these three fields carry the same numbers as their counterparts
  // in HydrateOperation. Keep the two tables in step.
  static const Table<R> table("SuccessfulHydrateOperation", {
      Field("drySHA", 5, &R::dry_sha),
      Field("hydratedSHA", 6, &R::hydrated_sha),
      Field("sourceHydrator", 7, &R::source_hydrator),
  });
  return table;
}

const Table<SourceHydratorStatus>& SourceHydratorStatus::CodecTable() {
  using R = SourceHydratorStatus;
  static const Table<R> table("SourceHydratorStatus", {
      Field("lastSuccessfulOperation", 1, &R::last_successful_operation),
      Field("currentOperation", 2, &R::current_operation),
  });
  return table;
}

const Table<ApplicationStatus>& ApplicationStatus::CodecTable() {
  using R = ApplicationStatus;
  // sourceType and sourceTypes are separate fields with their own numbers, 9 and 12, so neither
  // stands in for the other.
  static const Table<R> table("ApplicationStatus", {
      Field("resources", 1, &R::resources),
      Field("sync", 2, &R::sync),
      Field("health", 3, &R::health),
      Field("history", 4, &R::history),
      Field("conditions", 5, &R::conditions),
      Field("reconciledAt", 6, &R::reconciled_at),
      Field("operationState", 7, &R::operation_state),
      Field("observedAt", 8, &R::observed_at),
      Field("sourceType", 9, &R::source_type),
      Field("summary", 10, &R::summary),
      Field("resourceHealthSource", 11, &R::resource_health_source),
      Field("sourceTypes", 12, &R::source_types),
      Field("controllerNamespace", 13, &R::controller_namespace),
      Field("sourceHydrator", 14, &R::source_hydrator),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
