// Backtracking regular expressions (the dialect with lookaround and backreferences), used where
// user-given patterns need it, such as the "/.../" entries of glob::MatchStringInList.
//
//   if (regex::Match("^release-(?!old)", branch)) ...
#pragma once

#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::regex {

// Compiles `pattern` with default options and searches `text` for a match (not anchored).
// Fails with the compiler's message, or with the engine's message when matching gives up (for
// example on its backtracking limit).
errors::Result<bool> MatchWithError(std::string_view pattern, std::string_view text);

// Like MatchWithError, but logs a warning instead of failing: "failed to compile pattern
// <pattern> due to error <cause>" or "failed to match pattern <pattern> due to error <cause>";
// both give false.
bool Match(std::string_view pattern, std::string_view text);

}  // namespace vuvedu::regex
