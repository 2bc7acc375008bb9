/*
 * Combines two hook checks: the object counts as a hook, yet its words, such as "PostDelete",
 * yield no type.
 */
#include "engine/pkg/sync/ignore/ignore.h"

#include "engine/pkg/sync/hook/hook.h"

namespace vuvedu::engine::sync::ignore {

bool Ignore(const nlohmann::json& object) {
  return hook::IsHook(object) && hook::Types(object).empty();
}

}  // namespace vuvedu::engine::sync::ignore
