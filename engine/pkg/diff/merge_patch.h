// The three-way JSON merge patch that a client-side apply sends for a kind without patch
// metadata: it brings `current` to `modified`, and deletes what `original` (the object as last
// applied) had and `modified` no longer has, while leaving alone fields that only `current`
// has (those that someone else set).
//
//   json original = {{"a", 1}, {"b", 2}};
//   json modified = {{"a", 3}};
//   json current = {{"a", 1}, {"b", 2}, {"c", 4}};
//   json patch = diff::CreateThreeWayJSONMergePatch(original, modified, current);
//   // {"a": 3, "b": null}; current.merge_patch(patch) gives {"a": 3, "c": 4}
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vuvedu::engine::diff {

// An RFC 7386 merge patch (a JSON object) built from two parts:
// - additions and changes: every non-null value of `modified` that `current` lacks or holds
//   differently, recursing into maps that both hold (lists and scalars are replaced whole; nulls
//   inside an added map are dropped, an explicitly empty map is kept);
// - deletions: null for every key that `original` has and `modified` lacks, and for every null
//   that `modified` holds where `original` differs, recursing into maps that both hold.
// All three arguments must be JSON objects. Never fails: for JSON objects the two parts cannot
// conflict.
nlohmann::json CreateThreeWayJSONMergePatch(const nlohmann::json& original,
                                            const nlohmann::json& modified,
                                            const nlohmann::json& current);

}  // namespace vuvedu::engine::diff
