/*
 * Checks regex::Match and MatchWithError through a table of pattern and text pairs, then through
 * patterns that cannot compile or exhaust the matching engine. The failure test reads the warnings
 * from a captured log.
 */
#include "util/regex/regex.h"

#include <sstream>

#include <gtest/gtest.h>

#include "util/log/log.h"

namespace vuvedu::regex {
namespace {

TEST(RegexTest, Match) {
  // Each row is searched with default options; the backreference row needs the second "a" to
  // repeat what the group captured.
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"^a.*$", "abc", true},
      {"b", "abc", true},  // searched, not anchored
      {"^b", "abc", false},
      {"^release-(?!old)", "release-new", true},  // lookahead
      {"^release-(?!old)", "release-old", false},
      {"(a)\\1", "aa", true},  // backreference
      {"^\\d+$", "123", true},
      {"^\\w+$", "déjà", true},  // character classes are Unicode-aware
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(Match(c.pattern, c.text), c.want);
  }
}

TEST(RegexTest, FailuresLogAndGiveFalse) {
  std::ostringstream logged;
  log::SetOutput(&logged);
  EXPECT_FALSE(Match("(", "x"));
  EXPECT_NE(logged.str().find("failed to compile pattern ( due to error"), std::string::npos)
      << logged.str();
  EXPECT_FALSE(MatchWithError("(", "x").has_value());
  // Catastrophic backtracking hits the engine's limit instead of hanging.
  EXPECT_FALSE(Match("^(a+)+$", std::string(40, 'a') + "b"));
  EXPECT_NE(logged.str().find("failed to match pattern ^(a+)+$ due to error"), std::string::npos)
      << logged.str();
  // The log must let go of `logged` before this local stream is destroyed.
  log::SetOutput(nullptr);
}

}  // namespace
}  // namespace vuvedu::regex
