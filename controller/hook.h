// Which desired objects are hooks: the sync engine's hooks (PreSync, Sync, PostSync, SyncFail)
// and the application's own delete hooks (PreDelete, PostDelete), which run only when the
// application is deleted and so take no part in a sync.
//
//   auto [objs, pre_delete, post_delete] = controller::partitionTargetObjsForSync(targets);
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace vuvedu::controller {

inline constexpr std::string_view kHookTypePreDelete = "PreDelete";
inline constexpr std::string_view kHookTypePostDelete = "PostDelete";

// True when one of the object's entries of "zuzure.redodire.re/hook" (PreDelete, PostDelete)
// or "helm.sh/hook" (pre-delete, post-delete), trimmed, names the delete hook `type`. False for
// a null object and for any other type.
bool isHookOfType(const nlohmann::json* object, std::string_view type);
bool isPreDeleteHook(const nlohmann::json* object);
bool isPostDeleteHook(const nlohmann::json* object);
// A hook of the sync engine or a delete hook.
bool isHook(const nlohmann::json& object);
// One of its hook types is PreSync, Sync, PostSync or SyncFail.
bool hasSyncPhaseHook(const nlohmann::json& object);

struct PartitionedTargets {
  std::vector<nlohmann::json> objects;
  bool has_pre_delete_hooks = false;
  bool has_post_delete_hooks = false;
};
// The objects that take part in a sync (in order): pure delete hooks are left out and noted.
PartitionedTargets partitionTargetObjsForSync(std::vector<nlohmann::json> objects);

}  // namespace vuvedu::controller
