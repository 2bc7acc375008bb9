// Pattern primitives of project rules and sync windows.
//
// Project lists hold glob patterns (util/glob) in which a leading "!" makes a deny pattern, and
// resource lists hold file-name patterns (as in shell file names: "*", "?", "[a-z]", "[^a]").
#pragma once

#include <string_view>

namespace vuvedu::application::v1alpha1 {

// True when the pattern begins with "!".
inline bool IsDenyPattern(std::string_view pattern) { return pattern.starts_with('!'); }

// Glob match of `value` against `pattern` with the given separator characters. With
// `allow_negation`, a deny pattern matches exactly when its inner pattern (after the "!") does
// not; a deny pattern whose inner pattern does not compile matches nothing, so it denies
// rather than permits. "*" matches everything. A pattern that does not compile logs a warning
// and matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view value, bool allow_negation,
               std::string_view separators = "");

// File-name pattern match on whole `name`: "*" any run of characters other than "/", "?" one
// such character, "[...]" a class with ranges ("[^...]" negated), "\" quotes the next character.
// A malformed pattern matches nothing.
bool FileNameMatch(std::string_view pattern, std::string_view name);

}  // namespace vuvedu::application::v1alpha1
