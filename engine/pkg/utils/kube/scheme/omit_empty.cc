/*
 * Decides, field by field, which empty values are left out when an object is written and which
 * nulls stay. Both public functions search constant tables through Lists, which cuts a full
 * definition name down to its last part. The tables have opposite senses: empty lists and texts
 * are dropped unless listed, while 0 and false are kept unless listed. An optional field missing
 * from the tables therefore loses its empty text but keeps its zero.
 */
#include "engine/pkg/utils/kube/scheme/omit_empty.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace vuvedu::engine::scheme {

namespace {

using nlohmann::json;

// "Definition.field" by the definition's last name part.
using FieldName = std::pair<std::string_view, std::string_view>;

// Lists written even when empty although optional.
constexpr std::array<FieldName, 2> kKeptLists = {{{"Role", "rules"}, {"ClusterRole", "rules"}}};

// Texts held by reference: an empty text is written.
constexpr std::array<FieldName, 16> kKeptTexts = {{
    {"PersistentVolumeClaimSpec", "storageClassName"},
    {"PersistentVolumeClaimSpec", "volumeMode"},
    {"IngressSpec", "ingressClassName"},
    {"PodSpec", "runtimeClassName"},
    {"PodSpec", "preemptionPolicy"},
    {"ServiceSpec", "loadBalancerClass"},
    {"ServiceSpec", "ipFamilyPolicy"},
    {"ServiceSpec", "internalTrafficPolicy"},
    {"SeccompProfile", "localhostProfile"},
    {"SecurityContext", "procMount"},
    {"CSIVolumeSource", "fsType"},
    {"PodDNSConfigOption", "value"},
    {"WindowsSecurityContextOptions", "gmsaCredentialSpecName"},
    {"WindowsSecurityContextOptions", "gmsaCredentialSpec"},
    {"WindowsSecurityContextOptions", "runAsUserName"},
    {"PersistentVolumeSpec", "storageClassName"},
}};

// Numbers and flags held by value: 0 and false are left out.
constexpr std::array<FieldName, 24> kOmittedScalars = {{
    {"ServicePort", "nodePort"},
    {"ServiceSpec", "healthCheckNodePort"},
    {"ServiceSpec", "publishNotReadyAddresses"},
    {"ContainerPort", "hostPort"},
    {"Probe", "initialDelaySeconds"},
    {"Probe", "timeoutSeconds"},
    {"Probe", "periodSeconds"},
    {"Probe", "successThreshold"},
    {"Probe", "failureThreshold"},
    {"DeploymentSpec", "minReadySeconds"},
    {"DeploymentSpec", "paused"},
    {"ReplicaSetSpec", "minReadySeconds"},
    {"DaemonSetSpec", "minReadySeconds"},
    {"StatefulSetSpec", "minReadySeconds"},
    {"ObjectMeta", "generation"},
    {"Container", "stdin"},
    {"Container", "stdinOnce"},
    {"Container", "tty"},
    {"VolumeMount", "readOnly"},
    {"PodSpec", "hostNetwork"},
    {"PodSpec", "hostPID"},
    {"PodSpec", "hostIPC"},
    {"EphemeralContainer", "stdin"},
    {"EphemeralContainer", "tty"},
}};

// Times held by value: their empty value is written as null.
constexpr std::array<FieldName, 1> kNullTimes = {{{"ObjectMeta", "creationTimestamp"}}};

// Matching only the last name part lets one entry serve a type in several groups and versions:
// "io.k8s.api.apps.v1.DeploymentSpec" is looked up as "DeploymentSpec". The comparison is exact,
// including case.
template <size_t N>
bool Lists(const std::array<FieldName, N>& table, std::string_view definition,
           std::string_view field) {
  size_t dot = definition.rfind('.');
  // A name without a dot is searched whole.
  std::string_view type = dot == std::string_view::npos ? definition : definition.substr(dot + 1);
  return std::find(table.begin(), table.end(), FieldName{type, field}) != table.end();
}

}  // namespace

bool WrittenWhenNull(std::string_view definition, std::string_view field) {
  return Lists(kNullTimes, definition, field);
}

// Null passes none of the tests below and gives false, so callers must ask WrittenWhenNull about
// nulls.
bool OmittedWhenEmpty(std::string_view definition, std::string_view field, const json& value,
                      bool map, bool required) {
  // Must come first: a required field is written even when its value is an empty list or map.
  if (required) return false;
  if (value.is_array()) return value.empty() && !Lists(kKeptLists, definition, field);
  // An empty record is kept as {}; only maps vanish when empty.
  if (value.is_object()) return map && value.empty();
  if (value.is_string()) {
    return value.get_ref<const std::string&>().empty() && !Lists(kKeptTexts, definition, field);
  }
  // Covers signed and unsigned integers but not floating-point numbers, so 0.0 is kept.
  bool zero = (value.is_boolean() && !value.get<bool>()) ||
              (value.is_number_integer() && value.get<int64_t>() == 0);
  // For DeploymentSpec, paused false is listed and dropped, while replicas 0 is not listed and
  // stays.
  return zero && Lists(kOmittedScalars, definition, field);
}

}  // namespace vuvedu::engine::scheme
