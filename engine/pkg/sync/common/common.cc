/*
 * Accepts text as a hook type or delete policy only on an exact, case-sensitive match, so
 * "presync" yields none; a new constant must also join its loop here to be recognised.
 */
#include "engine/pkg/sync/common/common.h"

namespace vuvedu::engine::sync::common {

std::optional<HookType> NewHookType(std::string_view text) {
  for (auto known :
       {kHookTypePreSync, kHookTypeSync, kHookTypePostSync, kHookTypeSyncFail, kHookTypeSkip}) {
    if (text == known) return HookType(text);
  }
  return std::nullopt;
}

std::optional<HookDeletePolicy> NewHookDeletePolicy(std::string_view text) {
  for (auto known : {kHookDeletePolicyHookSucceeded, kHookDeletePolicyHookFailed,
                     kHookDeletePolicyBeforeHookCreation}) {
    if (text == known) return HookDeletePolicy(text);
  }
  return std::nullopt;
}

}  // namespace vuvedu::engine::sync::common
