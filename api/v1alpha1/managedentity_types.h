// The instance API's deployment-target records: `ManagedEntity` (one Ostrel namespace or DQX
// cluster that the instances of a namespace deploy into) and `EntityManagementPolicy` (rules
// that select entities to manage), with their JSON forms and the target predicates.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/meta.h"
#include "api/v1alpha1/vuvedu_types.h"

namespace vuvedu::api::v1alpha1 {

// The API group of platform-scoped infrastructure targets.
inline constexpr const char* kInfrastructureGroup = "infrastructure.hqz.tolvar.com";
// The API group of DQX cluster targets.
inline constexpr const char* kClusterAPIGroup = "cluster.x-k8s.io";

// Optional fields keep "absent" apart from "": both count the same in the target predicates, but
// only a set field is written back.
struct TargetRef {
  std::optional<std::string> api_group;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> namespace_;
  std::optional<std::string> project;
};

// The optionals remember whether a value was given; the list and the maps don't, so an empty one
// and an absent one are the same.
struct ManagedEntitySpec {
  std::optional<TargetRef> target_ref;
  std::vector<std::string> namespaces;
  std::map<std::string, std::string> secret_labels;
  std::map<std::string, std::string> secret_annotations;
  std::optional<std::string> vuvedu_project;
  std::optional<std::string> proxy;
  // Three states: unset is left out of the JSON, while true and false are both written.
  std::optional<bool> disable_compression;
  std::optional<std::string> cluster_name;
};

struct ManagedEntityStatus {
  std::vector<Condition> conditions;
  // 0 also means not set: it is left out of the JSON, and an absent key reads as 0.
  std::int64_t observed_generation = 0;
  std::string phase;
  std::string cluster_type;
  // Not optional: the key is written even when the reference is empty, as {}.
  SecretReference secret_ref;
  std::string cluster_endpoint_url;
};

class ManagedEntity : public Object {
 public:
  ManagedEntitySpec spec;
  ManagedEntityStatus status;

  // Fixed for the type and not copied into api_version or kind: a record built in code has no type
  // header in its JSON until those are set.
  GroupVersionKind GVK() const override { return {kGroup, kVersion, "ManagedEntity"}; }
  std::string TypeName() const override { return "*v1alpha1.ManagedEntity"; }
  nlohmann::ordered_json ToJSON() const override;

  // The named targetRef field, or "" when targetRef or the field is absent.
  std::string GetProject() const;
  std::string GetTargetName() const;
  std::string GetTargetNamespace() const;
  std::string GetTargetAPIGroup() const;
  std::string GetClusterName() const;
  // A reference into the record, so it lasts no longer than the record and shows later changes to
  // spec.
  const std::vector<std::string>& GetNamespaces() const { return spec.namespaces; }
  const std::vector<Condition>& GetConditions() const { return status.conditions; }
  void SetConditions(std::vector<Condition> conditions) {
    status.conditions = std::move(conditions);
  }

  // Target predicates; all false without a targetRef.
  bool IsQMVAScope() const;
  bool IsStavelScope() const;
  bool IsNamespaceTarget() const;
  bool IsDQXClusterTarget() const;
  bool IsClusterResources() const { return IsDQXClusterTarget(); }
  bool IsHQZContextTarget() const { return false; }
  // "StavelNamespaceInProject", "StavelNamespace", "DQXClusterInProject", "DQXCluster" or
  // "Unknown".
  std::string DeriveClusterType() const;

 protected:
  void DecodeBody(const nlohmann::json& value) override;
};

// The JSON nests the namespace and CEL selectors in objects of their own, while this record holds
// them flat; to_json and from_json translate.
struct EntityManagementPolicyRule {
  std::string api_group;
  std::string kind;
  std::vector<std::string> namespaces_name_selector;  // "namespaces": {"nameSelector": [...]}
  std::vector<std::string> name_selector;
  // Raw JSON kept as read, without checking its shape. A null reads as unset, while {} stays set
  // and is written back.
  std::optional<nlohmann::json> label_selector;
  std::optional<std::vector<std::string>> cel_match_expressions;  // "celSelector"
};

struct VuveDUConfig {
  std::map<std::string, std::string> secret_labels;
  std::map<std::string, std::string> secret_annotations;
  std::optional<std::string> vuvedu_project;
  std::optional<std::string> proxy;
  std::optional<bool> disable_compression;
};

struct EntityManagementPolicySpec {
  std::optional<bool> enabled;
  // An unset element stands for a null entry in the JSON list, so check it before dereferencing.
  std::vector<std::optional<EntityManagementPolicyRule>> rules;
  std::optional<VuveDUConfig> config;
};

struct Decision {
  TargetRef target;  // inline
  std::string outcome;
  std::string reason;
  std::optional<std::string> time;
};

struct EntityManagementPolicyStatus {
  std::vector<Condition> conditions;
  std::int64_t observed_generation = 0;
  std::vector<Decision> decisions;
};

// Unlike ManagedEntity, it leaves "spec" out of its JSON when that would be empty; "status" is
// written regardless, if need be as {}.
class EntityManagementPolicy : public Object {
 public:
  EntityManagementPolicySpec spec;
  EntityManagementPolicyStatus status;

  GroupVersionKind GVK() const override { return {kGroup, kVersion, "EntityManagementPolicy"}; }
  std::string TypeName() const override { return "*v1alpha1.EntityManagementPolicy"; }
  nlohmann::ordered_json ToJSON() const override;

 protected:
  void DecodeBody(const nlohmann::json& value) override;
};

// Named arrays, not literals, because TypedList takes these as const char* template arguments, and
// a string literal can't be one.
inline constexpr char kManagedEntityListKind[] = "ManagedEntityList";
inline constexpr char kManagedEntityListTypeName[] = "*v1alpha1.ManagedEntityList";
inline constexpr char kEntityManagementPolicyListKind[] = "EntityManagementPolicyList";
inline constexpr char kEntityManagementPolicyListTypeName[] =
    "*v1alpha1.EntityManagementPolicyList";
using ManagedEntityList =
    TypedList<ManagedEntity, kManagedEntityListKind, kManagedEntityListTypeName>;
using EntityManagementPolicyList =
    TypedList<EntityManagementPolicy, kEntityManagementPolicyListKind,
              kEntityManagementPolicyListTypeName>;

// Declared here for other files; the definition is in the .cc, instantiated for json and
// ordered_json.
template <typename J>
void to_json(J& j, const TargetRef& t);
void from_json(const nlohmann::json& j, TargetRef& t);

// Registers the instance API's kinds (VuveDU, VuveDUVersion, EntityManagementPolicy,
// ManagedEntity and their lists) under vuvedu-service.ostrel.tolvar.com/v1alpha1.
void AddToScheme(Scheme& scheme);

}  // namespace vuvedu::api::v1alpha1
