// JSON merge patches (RFC 7386): the patch a client-side apply sends for kinds without patch
// metadata (custom resources), and its application.
//
//   json patch = jsonmergepatch::CreateMergePatch(original, modified);
//   json result = jsonmergepatch::MergePatch(original, patch);        // == modified
//
//   json original = {{"a", 1}, {"b", 2}};
//   json modified = {{"a", 3}};
//   json current = {{"a", 1}, {"b", 2}, {"c", 4}};
//   json p = jsonmergepatch::CreateThreeWayJSONMergePatch(original, modified, current);
//   // {"a": 3, "b": null}; MergePatch(current, p) gives {"a": 3, "c": 4}
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::jsonmergepatch {

// The patch that turns `original` into `modified`: changed and added keys with their new
// values (lists and scalars whole, maps recursively), removed keys as null. When `modified` is
// not an object the patch is `modified` itself.
nlohmann::json CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified);

// Applies `patch` to `target`: a patch that is not an object replaces the target; null values
// delete keys; objects merge recursively.
nlohmann::json MergePatch(const nlohmann::json& target, const nlohmann::json& patch);

// The same on JSON texts; fails with the parser's message when a text is not JSON.
errors::Result<std::string> MergePatchText(std::string_view target, std::string_view patch);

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

}  // namespace vuvedu::jsonmergepatch
