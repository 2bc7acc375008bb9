// Where a stored record differs from the one a create request brings: the message that refuses
// to overwrite it without the upsert flag, naming the differing fields.
//
//   if (!existing.Equals(requested)) {
//     return Fail(vorn::GenerateSpecIsDifferentErrorMessage("cluster", existing, requested));
//     // existing cluster spec is different; use upsert flag to force update; difference in
//     // keys "config,bearerToken,server"
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/codec/value.h"
#include "util/errors/errors.h"

namespace vuvedu::vorn {

// The path elements of every difference between two JSON texts, flattened: a difference below
// the top value contributes the names that lead to it, outermost first (object member names, and
// list positions in decimal), so "config.bearerToken" gives "config" then "bearerToken". Members
// are visited in ascending name order and list positions in ascending order; a member or
// position that only one side has is one difference; the same name may appear more than once.
// Fails with "error during diff: ..." when a text is not JSON.
errors::Result<std::vector<std::string>> GetDifferentPathsBetweenJSON(std::string_view a,
                                                                      std::string_view b);

// The same for two values of a type the codec knows (records, lists, maps), compared in their
// JSON forms: the path elements are JSON names.
template <typename T>
errors::Result<std::vector<std::string>> GetDifferentPathsBetweenStructs(const T& a, const T& b) {
  return GetDifferentPathsBetweenJSON(codec::ValueToJSON(a), codec::ValueToJSON(b));
}

// "existing <entity> spec is different; use upsert flag to force update", followed by
// "; difference in keys %q" with the paths joined by "," when there are any. A failure to find
// them only leaves them out.
std::string SpecIsDifferentErrorMessage(std::string_view entity,
                                        const errors::Result<std::vector<std::string>>& paths);

template <typename T>
std::string GenerateSpecIsDifferentErrorMessage(std::string_view entity, const T& a, const T& b) {
  return SpecIsDifferentErrorMessage(entity, GetDifferentPathsBetweenStructs(a, b));
}

}  // namespace vuvedu::vorn
