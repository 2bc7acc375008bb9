/*
 * Decides whether an object is a hook, and with which types and delete policies, by combining the
 * engine's annotations with Helm's. Hook types fall back to Helm's only when the engine annotation
 * yields none, while delete policies from both sources are joined. IsHook depends on Skip and Skip
 * on Types, so a change to the fallback reaches all three.
 */
#include "engine/pkg/sync/hook/hook.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/hook/helm/helm.h"
#include "engine/pkg/sync/resource/resource.h"
#include "platform/kube/object.h"

namespace vuvedu::engine::sync::hook {

std::vector<common::HookType> Types(const nlohmann::json& object) {
  std::vector<common::HookType> out;
  for (const auto& item : resource::GetAnnotationCSVs(object, common::kAnnotationKeyHook)) {
    if (auto type = common::NewHookType(item)) out.push_back(*type);
  }
  // The test is on recognised types, not on presence: an unknown "PostDelete" beside Helm's
  // "post-install" still gives PostSync.
  if (out.empty()) {
    for (const auto& type : helm::Types(object)) out.push_back(helm::HookTypeOf(type));
  }
  return out;
}

bool Skip(const nlohmann::json& object) {
  auto types = Types(object);
  return types.size() == 1 && types[0] == common::kHookTypeSkip;
}

bool IsHook(const nlohmann::json& object) {
  // Once the engine annotation is present, Helm's "crd-install" exception is not consulted.
  if (resource::HasAnnotation(object, common::kAnnotationKeyHook)) return !Skip(object);
  return helm::IsHook(object);
}

std::vector<common::HookDeletePolicy> DeletePolicies(const nlohmann::json& object) {
  std::vector<common::HookDeletePolicy> out;
  for (const auto& item :
       resource::GetAnnotationCSVs(object, common::kAnnotationKeyHookDeletePolicy)) {
    if (auto policy = common::NewHookDeletePolicy(item)) out.push_back(*policy);
  }
  for (const auto& policy : helm::DeletePolicies(object)) {
    out.push_back(helm::DeletePolicyOf(policy));
  }
  if (out.empty()) out.emplace_back(common::kHookDeletePolicyBeforeHookCreation);
  return out;
}

bool HasHookFinalizer(const nlohmann::json& object) {
  const nlohmann::json* finalizers = vuvedu::kube::MetadataField(object, "finalizers");
  if (!finalizers || !finalizers->is_array()) return false;
  for (const auto& f : *finalizers) {
    // The type check must come first, since get_ref throws on an entry that is not a string.
    if (f.is_string() && f.get_ref<const std::string&>() == common::kHookFinalizer) return true;
  }
  return false;
}

}  // namespace vuvedu::engine::sync::hook
