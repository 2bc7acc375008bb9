// Whether an object is a hook, its hook types and delete policies, and the hook finalizer.
//
//   hook::IsHook(obj);          // engine annotation, else Helm's
//   hook::Types(obj);           // {"PreSync", "PostSync"}
//   hook::DeletePolicies(obj);  // {"BeforeHookCreation"} by default
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "engine/pkg/sync/common/common.h"

namespace vuvedu::engine::sync::hook {

std::vector<common::HookType> Types(const nlohmann::json& object);
// A lone "Skip": the object is not applied.
bool Skip(const nlohmann::json& object);
bool IsHook(const nlohmann::json& object);
std::vector<common::HookDeletePolicy> DeletePolicies(const nlohmann::json& object);
bool HasHookFinalizer(const nlohmann::json& object);

}  // namespace vuvedu::engine::sync::hook
