/*
 * Converts the deployment-target records to and from JSON and derives the cluster type from a
 * target reference. Decoding enters through Object::FromJSON, which handles the type header and
 * metadata and then calls DecodeBody; from there Get descends into nested records through their
 * from_json overloads. Encoding enters through ToJSON, which extends the object built by
 * HeaderJSON. Fields are written in source order, so moving a Put line changes the ordered_json
 * output, and a key must be spelled alike in both directions to survive a round trip.
 */
#include "api/v1alpha1/managedentity_types.h"

#include "api/v1alpha1/json_fields.h"
#include "pkg/util/util.h"

namespace vuvedu::api::v1alpha1 {

using nlohmann::json;
using namespace fields;

namespace {

// Shared by TargetRef and Decision. It adds to the object it is given without resetting it, so
// Decision can put its own keys beside these.
template <typename J>
void PutTargetFields(J& j, const TargetRef& t) {
  PutOpt(j, "apiGroup", t.api_group);
  PutOpt(j, "kind", t.kind);
  PutOpt(j, "name", t.name);
  PutOpt(j, "namespace", t.namespace_);
  PutOpt(j, "project", t.project);
}

}  // namespace

template <typename J>
void to_json(J& j, const TargetRef& t) {
  j = J::object();
  PutTargetFields(j, t);
}
void from_json(const json& j, TargetRef& t) {
  // Get leaves its output alone when a key is absent or null, so without this reset a reused
  // record would keep values from an earlier decode.
  t = TargetRef{};
  Get(j, "apiGroup", t.api_group);
  Get(j, "kind", t.kind);
  Get(j, "name", t.name);
  Get(j, "namespace", t.namespace_);
  Get(j, "project", t.project);
}

// The collections go through PutOmit and the scalars through PutOpt, so "namespaces": []
// disappears on a round trip while "disableCompression": false survives.
template <typename J>
void to_json(J& j, const ManagedEntitySpec& s) {
  j = J::object();
  PutOpt(j, "targetRef", s.target_ref);
  PutOmit(j, "namespaces", s.namespaces);
  PutOmit(j, "secretLabels", s.secret_labels);
  PutOmit(j, "secretAnnotations", s.secret_annotations);
  PutOpt(j, "vuveDUProject", s.vuvedu_project);
  PutOpt(j, "proxy", s.proxy);
  PutOpt(j, "disableCompression", s.disable_compression);
  PutOpt(j, "clusterName", s.cluster_name);
}
void from_json(const json& j, ManagedEntitySpec& s) {
  s = ManagedEntitySpec{};
  Get(j, "targetRef", s.target_ref);
  Get(j, "namespaces", s.namespaces);
  Get(j, "secretLabels", s.secret_labels);
  Get(j, "secretAnnotations", s.secret_annotations);
  Get(j, "vuveDUProject", s.vuvedu_project);
  Get(j, "proxy", s.proxy);
  Get(j, "disableCompression", s.disable_compression);
  Get(j, "clusterName", s.cluster_name);
}

template <typename J>
void to_json(J& j, const ManagedEntityStatus& s) {
  j = J::object();
  PutOmit(j, "conditions", s.conditions);
  PutOmit(j, "observedGeneration", s.observed_generation);
  PutOmit(j, "phase", s.phase);
  PutOmit(j, "clusterType", s.cluster_type);
  Put(j, "secretRef", s.secret_ref);
  PutOmit(j, "clusterEndpointURL", s.cluster_endpoint_url);
}
void from_json(const json& j, ManagedEntityStatus& s) {
  s = ManagedEntityStatus{};
  Get(j, "conditions", s.conditions);
  Get(j, "observedGeneration", s.observed_generation);
  Get(j, "phase", s.phase);
  Get(j, "clusterType", s.cluster_type);
  Get(j, "secretRef", s.secret_ref);
  Get(j, "clusterEndpointURL", s.cluster_endpoint_url);
}

nlohmann::ordered_json ManagedEntity::ToJSON() const {
  nlohmann::ordered_json j = HeaderJSON();
  j["spec"] = spec;
  j["status"] = status;
  return j;
}

// Errors gain their path on the way out: a number as the target's name is reported first at
// "name", then "targetRef.name", then "spec.targetRef.name".
void ManagedEntity::DecodeBody(const json& value) {
  spec = ManagedEntitySpec{};
  status = ManagedEntityStatus{};
  Get(value, "spec", spec);
  Get(value, "status", status);
}

std::string ManagedEntity::GetProject() const {
  return spec.target_ref ? pkg::util::StringValue(spec.target_ref->project) : "";
}
std::string ManagedEntity::GetTargetName() const {
  return spec.target_ref ? pkg::util::StringValue(spec.target_ref->name) : "";
}
std::string ManagedEntity::GetTargetNamespace() const {
  return spec.target_ref ? pkg::util::StringValue(spec.target_ref->namespace_) : "";
}
std::string ManagedEntity::GetTargetAPIGroup() const {
  return spec.target_ref ? pkg::util::StringValue(spec.target_ref->api_group) : "";
}
std::string ManagedEntity::GetClusterName() const {
  return pkg::util::StringValue(spec.cluster_name);
}

// A non-empty project decides on its own; otherwise the group must be the infrastructure group.
// {"kind": "Namespace", "project": "p"} is in this scope, and without the project it is not.
bool ManagedEntity::IsQMVAScope() const {
  if (!spec.target_ref) return false;
  if (!GetProject().empty()) return true;
  return GetTargetAPIGroup() == kInfrastructureGroup;
}

// For a present targetRef this is the exact opposite of IsQMVAScope, so a new condition there must
// be mirrored here. Without the early return, a missing targetRef would give "" from both getters
// and answer true.
bool ManagedEntity::IsStavelScope() const {
  if (!spec.target_ref) return false;
  return GetProject().empty() && GetTargetAPIGroup() != kInfrastructureGroup;
}

// The core group is an empty group, so an absent apiGroup and "" both match. The kind is compared
// without regard to case.
bool ManagedEntity::IsNamespaceTarget() const {
  if (!spec.target_ref) return false;
  return GetTargetAPIGroup().empty() &&
         pkg::util::EqualFold(pkg::util::StringValue(spec.target_ref->kind), "Namespace");
}

bool ManagedEntity::IsDQXClusterTarget() const {
  if (!spec.target_ref) return false;
  return GetTargetAPIGroup() == kClusterAPIGroup &&
         pkg::util::EqualFold(pkg::util::StringValue(spec.target_ref->kind), "Cluster");
}

// At most one branch can match, because the two target kinds need different groups and the two
// scopes exclude each other. A target in the infrastructure group passes neither target check, so
// it gives "Unknown" although IsQMVAScope is true for it.
std::string ManagedEntity::DeriveClusterType() const {
  if (IsNamespaceTarget() && IsQMVAScope()) return "StavelNamespaceInProject";
  if (IsNamespaceTarget() && IsStavelScope()) return "StavelNamespace";
  if (IsDQXClusterTarget() && IsQMVAScope()) return "DQXClusterInProject";
  if (IsDQXClusterTarget() && IsStavelScope()) return "DQXCluster";
  return "Unknown";
}

template <typename J>
void to_json(J& j, const EntityManagementPolicyRule& r) {
  j = J::object();
  PutOmit(j, "apiGroup", r.api_group);
  PutOmit(j, "kind", r.kind);
  // Flat in C++ but nested in JSON. With no names the whole "namespaces" object is left out, so
  // "namespaces": {} is not written back.
  if (!r.namespaces_name_selector.empty()) {
    j["namespaces"] = J{{"nameSelector", r.namespaces_name_selector}};
  }
  PutOmit(j, "nameSelector", r.name_selector);
  PutOpt(j, "labelSelector", r.label_selector);
  // Here presence is kept: a set but empty list is written as "celSelector": {}.
  if (r.cel_match_expressions) {
    J cel = J::object();
    PutOmit(cel, "matchExpressions", *r.cel_match_expressions);
    j["celSelector"] = cel;
  }
}
void from_json(const json& j, EntityManagementPolicyRule& r) {
  r = EntityManagementPolicyRule{};
  Get(j, "apiGroup", r.api_group);
  Get(j, "kind", r.kind);
  if (auto it = j.find("namespaces"); it != j.end() && !it->is_null()) {
    Get(*it, "nameSelector", r.namespaces_name_selector);
  }
  Get(j, "nameSelector", r.name_selector);
  Get(j, "labelSelector", r.label_selector);
  if (auto it = j.find("celSelector"); it != j.end() && !it->is_null()) {
    // Must come before the Get, which writes through the dereferenced optional. It also records a
    // celSelector that has no matchExpressions.
    r.cel_match_expressions.emplace();
    Get(*it, "matchExpressions", *r.cel_match_expressions);
  }
}

template <typename J>
void to_json(J& j, const VuveDUConfig& c) {
  j = J::object();
  PutOmit(j, "secretLabels", c.secret_labels);
  PutOmit(j, "secretAnnotations", c.secret_annotations);
  PutOpt(j, "vuveDUProject", c.vuvedu_project);
  PutOpt(j, "proxy", c.proxy);
  PutOpt(j, "disableCompression", c.disable_compression);
}
void from_json(const json& j, VuveDUConfig& c) {
  c = VuveDUConfig{};
  Get(j, "secretLabels", c.secret_labels);
  Get(j, "secretAnnotations", c.secret_annotations);
  Get(j, "vuveDUProject", c.vuvedu_project);
  Get(j, "proxy", c.proxy);
  Get(j, "disableCompression", c.disable_compression);
}

template <typename J>
void to_json(J& j, const Decision& d) {
  j = J::object();
  PutTargetFields(j, d.target);
  PutOmit(j, "outcome", d.outcome);
  PutOmit(j, "reason", d.reason);
  PutOpt(j, "time", d.time);
}
void from_json(const json& j, Decision& d) {
  d = Decision{};
  // The target's keys lie in the decision's own object, not under a "target" key; Get ignores the
  // keys it isn't asked for.
  from_json(j, d.target);
  Get(j, "outcome", d.outcome);
  Get(j, "reason", d.reason);
  Get(j, "time", d.time);
}

nlohmann::ordered_json EntityManagementPolicy::ToJSON() const {
  nlohmann::ordered_json j = HeaderJSON();
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  PutOpt(s, "enabled", spec.enabled);
  if (!spec.rules.empty()) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    // An unset rule becomes null instead of being skipped, so the other rules keep their
    // positions.
    for (const auto& rule : spec.rules)
      rules.push_back(rule ? nlohmann::ordered_json(*rule) : nlohmann::ordered_json(nullptr));
    s["rules"] = rules;
  }
  PutOpt(s, "config", spec.config);
  if (!s.empty()) j["spec"] = s;
  nlohmann::ordered_json st = nlohmann::ordered_json::object();
  PutOmit(st, "conditions", status.conditions);
  PutOmit(st, "observedGeneration", status.observed_generation);
  PutOmit(st, "decisions", status.decisions);
  j["status"] = st;
  return j;
}

void EntityManagementPolicy::DecodeBody(const json& value) {
  spec = EntityManagementPolicySpec{};
  status = EntityManagementPolicyStatus{};
  if (auto it = value.find("spec"); it != value.end() && !it->is_null()) {
    Get(*it, "enabled", spec.enabled);
    if (auto rules = it->find("rules"); rules != it->end() && rules->is_array()) {
      for (const auto& rule : *rules) {
        // Null needs its own branch: find on a null value finds nothing, so from_json would make
        // it a default rule, written back as {} instead of null.
        if (rule.is_null()) {
          spec.rules.emplace_back();
        } else {
          spec.rules.emplace_back(rule.get<EntityManagementPolicyRule>());
        }
      }
    }
    Get(*it, "config", spec.config);
  }
  if (auto it = value.find("status"); it != value.end() && !it->is_null()) {
    Get(*it, "conditions", status.conditions);
    Get(*it, "observedGeneration", status.observed_generation);
    Get(*it, "decisions", status.decisions);
  }
}

// Each call also registers the list kind. The plural is passed in because AddKnownType doesn't
// derive it: "entitymanagementpolicies" isn't the kind plus "s".
void AddToScheme(Scheme& scheme) {
  scheme.AddKnownType({kGroup, kVersion, "VuveDU"}, "vuvedus", true);
  scheme.AddKnownType({kGroup, kVersion, "VuveDUVersion"}, "vuveduversions", true);
  scheme.AddKnownType({kGroup, kVersion, "EntityManagementPolicy"}, "entitymanagementpolicies",
                      true);
  scheme.AddKnownType({kGroup, kVersion, "ManagedEntity"}, "managedentities", true);
}

// The JSON forms used by other files.
template void to_json<nlohmann::json>(nlohmann::json&, const TargetRef&);
// The template body is visible in this file alone, so other files link against these two
// instantiations; a further JSON type needs its own line.
template void to_json<nlohmann::ordered_json>(nlohmann::ordered_json&, const TargetRef&);

}  // namespace vuvedu::api::v1alpha1
