// Glob patterns with caller-given separator characters, and matching a text against a list of
// exact, glob or regular-expression entries.
//
// Pattern syntax:
//   *        any run of characters that are not separators (any run at all without separators)
//   **       any run of characters, separators included
//   ?        one character that is not a separator
//   [abc]    one of the listed characters; [a-z] a range; [!abc] / [!a-z] anything else
//   {a,b*}   one of the comma-separated sub-patterns (they may nest)
//   \x       the character x itself
// A pattern matches only the whole text. Characters are Unicode code points (UTF-8).
//
//   if (glob::Match("*.example.com", host)) ...
//   if (glob::Match("team-a/**", path, "/")) ...
//
// Compiled patterns are cached process-wide, so matching the same pattern repeatedly costs one
// compilation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::glob {

// A compiled pattern. Immutable and safe to share between threads.
class Glob {
 public:
  // Compiles `pattern`; every UTF-8 character of `separators` is a separator. Fails on an
  // unterminated class, alternative or escape, or an empty or reversed class.
  static errors::Result<std::shared_ptr<const Glob>> Compile(std::string_view pattern,
                                                             std::string_view separators = "");
  // True when the whole of `text` matches.
  bool Matches(std::string_view text) const;

  struct State;

 private:
  Glob() = default;
  std::vector<State> states_;
  std::u32string seps_;
  int start_ = 0;
  bool literal_ = false;  // no special characters: compare texts
  std::string text_;
  // Only literal text and stars, no separators: the literal runs between the stars, matched
  // without the automaton.
  bool star_only_ = false;
  std::vector<std::string> segments_;
};

// Matches `text` against `pattern` (compiled with `separators`, through the cache). A pattern
// that does not compile logs "failed to compile pattern <pattern> due to error <cause>" as a
// warning and gives false.
bool Match(std::string_view pattern, std::string_view text, std::string_view separators = "");

// Like Match, but returns the compile error instead of logging it.
errors::Result<bool> MatchWithError(std::string_view pattern, std::string_view text,
                                    std::string_view separators = "");

// Modes of MatchStringInList.
inline constexpr std::string_view kRegexp = "regexp";
inline constexpr std::string_view kGlob = "glob";
inline constexpr std::string_view kExact = "exact";

// True when one entry of `list` matches `text`, trying entries in order:
// - kRegexp: an entry "/re/" (at least two characters, slashes at both ends) is first tried as
//   a backtracking regular expression `re` (searched, not anchored); then every entry is tried
//   as a glob without separators;
// - kGlob: every entry as a glob without separators;
// - kExact: an entry equal to the text;
// - any other mode matches nothing.
bool MatchStringInList(const std::vector<std::string>& list, std::string_view text,
                       std::string_view mode);

}  // namespace vuvedu::glob
