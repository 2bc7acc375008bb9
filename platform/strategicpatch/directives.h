// The directive keys of strategic merge patches and the list routines creation and
// application share (internal to this folder).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/strategicpatch/strategicpatch.h"
#include "util/errors/errors.h"

namespace vuvedu::strategicpatch {

inline constexpr std::string_view kPatchDirective = "$patch";
inline constexpr std::string_view kRetainKeysDirective = "$retainKeys";
inline constexpr std::string_view kSetElementOrderPrefix = "$setElementOrder/";
inline constexpr std::string_view kDeleteFromPrimitiveListPrefix = "$deleteFromPrimitiveList/";

inline bool IsDirectiveKey(std::string_view key) { return key.starts_with('$'); }

// An item of a list that holds only a directive ({"$patch": "replace"}).
bool IsDirectiveItem(const nlohmann::json& item);

// An item of a merged list that deletes the item of its key ({"name": "a", "$patch": "delete"}).
bool IsDeleteItem(const nlohmann::json& item);

// `list` reordered by `order` (items, or for lists of maps, maps holding the merge key);
// `before` is the list before the patch, whose positions place the items `order` lacks.
errors::Result<nlohmann::json> ApplyElementOrder(const nlohmann::json& list,
                                                 const nlohmann::json& order,
                                                 const std::string& merge_key,
                                                 const nlohmann::json& before);

}  // namespace vuvedu::strategicpatch
