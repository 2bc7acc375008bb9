// Helm's hook annotations, mapped onto the engine's hook types and delete policies.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/sync/common/common.h"

namespace vuvedu::engine::sync::helm {

// A Helm hook kind this engine understands: "pre-install", "pre-upgrade", "post-install",
// "post-upgrade".
using Type = std::string;
using DeletePolicy = std::string;

std::optional<Type> NewType(std::string_view text);
std::optional<DeletePolicy> NewDeletePolicy(std::string_view text);
// "pre-*" to "PreSync", "post-*" to "PostSync".
common::HookType HookTypeOf(const Type& type);
common::HookDeletePolicy DeletePolicyOf(const DeletePolicy& policy);

// True when "helm.sh/hook" is present and is not exactly "crd-install".
bool IsHook(const nlohmann::json& object);
std::vector<Type> Types(const nlohmann::json& object);
std::vector<DeletePolicy> DeletePolicies(const nlohmann::json& object);
// "helm.sh/hook-weight" as a decimal integer; 0 when absent or malformed.
int Weight(const nlohmann::json& object);

// Strict decimal integer: an optional sign and digits, nothing else.
std::optional<int> ParseInt(std::string_view text);

}  // namespace vuvedu::engine::sync::helm
