/*
 * Decides the health of one live object by trying sources in a fixed order and stopping at the
 * first that answers: pending deletion, then the caller's override, then a check picked by group
 * and kind. A failure in the override or the check travels as an error beside an Unknown status
 * that holds the cause's text. Metadata and kind are read leniently, so a wrongly typed field
 * counts as absent. Severity ranking stands apart from this path and lets callers compare two
 * codes.
 */
#include "engine/pkg/health/health.h"

#include <array>
#include <nlohmann/json.hpp>

#include "engine/pkg/health/checks.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::engine::health {

namespace {

// The position is the severity, so the order must stay from best to worst: Degraded at 4 is worse
// than Progressing at 2, and equal codes are not worse.
constexpr std::array<std::string_view, 6> kOrder = {
    kHealthStatusHealthy, kHealthStatusSuspended, kHealthStatusProgressing,
    kHealthStatusMissing, kHealthStatusDegraded,  kHealthStatusUnknown,
};

size_t Rank(std::string_view code) {
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == code) return i;
  }
  return 0;
}

// The finalizer the sync engine puts on hooks so that it can read their result before they go.
constexpr std::string_view kHookFinalizer = "zuzure.redodire.re/hook-finalizer";

// The pointer refers into obj and holds only while obj lives unchanged; null covers a missing key
// as well as misshapen metadata.
const Json* Metadata(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

bool BeingDeleted(const Json& obj) {
  const Json* ts = Metadata(obj, "deletionTimestamp");
  // An explicit null timestamp counts as not being deleted.
  return ts != nullptr && !ts->is_null();
}

bool HasHookFinalizer(const Json& obj) {
  const Json* finalizers = Metadata(obj, "finalizers");
  if (finalizers == nullptr || !finalizers->is_array()) return false;
  for (const auto& f : *finalizers) {
    if (f.is_string() && f.get_ref<const std::string&>() == kHookFinalizer) return true;
  }
  return false;
}

std::string MetadataText(const Json& obj, std::string_view key) {
  const Json* value = Metadata(obj, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string KindOf(const Json& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("kind");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool IsWorse(std::string_view current, std::string_view new_code) {
  return Rank(new_code) > Rank(current);
}

HealthResult GetResourceHealth(const nlohmann::json& obj, const HealthOverride* override_check) {
  // An object held by the hook finalizer goes on to the real checks, so its result can still be
  // read while deletion waits.
  if (BeingDeleted(obj) && !HasHookFinalizer(obj)) {
    return {Status(kHealthStatusProgressing, "Pending deletion"), std::nullopt};
  }
  if (override_check != nullptr) {
    auto answer = override_check->GetResourceHealth(obj);
    if (!answer) {
      return {
          Status(kHealthStatusUnknown, answer.error().message()),
          gofmt::Errorf("failed to get resource health for %s/%s: %w",
                        MetadataText(obj, "namespace"), MetadataText(obj, "name"), answer.error())};
    }
    if (answer->has_value()) return {std::move(**answer), std::nullopt};
  }
  auto [group, version] = GroupVersion(obj);
  HealthCheck check = GetHealthCheckFunc(group, version, KindOf(obj));
  if (check == nullptr) return {};
  auto health = check(obj);
  if (!health) return {Status(kHealthStatusUnknown, health.error().message()), health.error()};
  return {std::move(*health), std::nullopt};
}

// Checks such as GetPodHealth test the version themselves, so a Pod of a version they turn down
// gives Unknown with an error, not the empty result of a kind without a check.
HealthCheck GetHealthCheckFunc(std::string_view group, std::string_view version,
                               std::string_view kind) {
  if (group.empty()) {
    if (kind == "Service") return GetServiceHealth;
    if (kind == "PersistentVolumeClaim") return GetPVCHealth;
    if (kind == "Pod") return GetPodHealth;
  } else if (group == "apps") {
    if (kind == "Deployment") return GetDeploymentHealth;
    if (kind == "ReplicaSet") return GetReplicaSetHealth;
    if (kind == "StatefulSet") return GetStatefulSetHealth;
    if (kind == "DaemonSet") return GetDaemonSetHealth;
  } else if (group == "batch") {
    if (kind == "Job") return GetJobHealth;
  } else if (group == "extensions" || group == "networking.k8s.io") {
    if (kind == "Ingress") return GetIngressHealth;
  } else if (group == "dovivudu.re") {
    if (kind == "Workflow") return GetWorkflowHealth;
  } else if (group == "autoscaling") {
    if (kind == "HorizontalPodAutoscaler") return GetHPAHealth;
  } else if (group == "apiregistration.k8s.io") {
    if (kind == "APIService") return GetAPIServiceHealth;
  }
  return nullptr;
}

}  // namespace vuvedu::engine::health
