/*
 * Reads Helm's hook annotations from an object and translates their words into the engine's own
 * hook types and delete policies. Types and DeletePolicies split an annotation into items and keep
 * the words that NewType and NewDeletePolicy accept; HookTypeOf and DeletePolicyOf then map one
 * accepted word at a time. Weight goes through the strict ParseInt, so bad text never yields a
 * partly read number.
 */
#include "engine/pkg/sync/hook/helm/helm.h"

#include <charconv>

#include "engine/pkg/sync/resource/resource.h"

namespace vuvedu::engine::sync::helm {

// The match is exact and case-sensitive. Words such as "crd-install" or "test" give none, and
// Types drops them.
std::optional<Type> NewType(std::string_view text) {
  if (text == "pre-install" || text == "pre-upgrade" || text == "post-install" ||
      text == "post-upgrade") {
    return Type(text);
  }
  return std::nullopt;
}

std::optional<DeletePolicy> NewDeletePolicy(std::string_view text) {
  if (text == "before-hook-creation" || text == "hook-succeeded" || text == "hook-failed") {
    return DeletePolicy(text);
  }
  return std::nullopt;
}

// Handles the same four words as NewType; a word added there needs a branch here too, or it maps
// to an empty hook type.
common::HookType HookTypeOf(const Type& type) {
  if (type == "pre-install" || type == "pre-upgrade")
    return common::HookType(common::kHookTypePreSync);
  if (type == "post-install" || type == "post-upgrade")
    return common::HookType(common::kHookTypePostSync);
  return "";
}

common::HookDeletePolicy DeletePolicyOf(const DeletePolicy& policy) {
  if (policy == "before-hook-creation")
    return common::HookDeletePolicy(common::kHookDeletePolicyBeforeHookCreation);
  if (policy == "hook-succeeded")
    return common::HookDeletePolicy(common::kHookDeletePolicyHookSucceeded);
  if (policy == "hook-failed") return common::HookDeletePolicy(common::kHookDeletePolicyHookFailed);
  return "";
}

bool IsHook(const nlohmann::json& object) {
  return resource::HasAnnotation(object, common::kAnnotationKeyHelmHook) &&
         resource::GetAnnotation(object, common::kAnnotationKeyHelmHook) != "crd-install";
}

std::vector<Type> Types(const nlohmann::json& object) {
  std::vector<Type> out;
  for (const auto& item : resource::GetAnnotationCSVs(object, common::kAnnotationKeyHelmHook)) {
    if (auto type = NewType(item)) out.push_back(*type);
  }
  return out;
}

std::vector<DeletePolicy> DeletePolicies(const nlohmann::json& object) {
  std::vector<DeletePolicy> out;
  for (const auto& item :
       resource::GetAnnotationCSVs(object, common::kAnnotationKeyHelmHookDeletePolicy)) {
    if (auto policy = NewDeletePolicy(item)) out.push_back(*policy);
  }
  return out;
}

std::optional<int> ParseInt(std::string_view text) {
  // One sign at most: from_chars reads a leading '-' itself, but not a '+'.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars would still read a '-' after the removed '+', so "+-5" has to be refused here.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An end before the last character means trailing text, as in "5a"; ec reports missing digits or
  // a value outside int.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int Weight(const nlohmann::json& object) {
  return ParseInt(resource::GetAnnotation(object, common::kAnnotationKeyHelmWeight)).value_or(0);
}

}  // namespace vuvedu::engine::sync::helm
