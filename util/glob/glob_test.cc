/*
 * Checks glob matching, compile failures and the list modes through the public functions. The
 * tables go through Match, so they use the process-wide cache, and a pattern that failed to
 * compile would show up as a plain false.
 */
#include "util/glob/glob.h"

#include <sstream>

#include <gtest/gtest.h>

#include "util/log/log.h"

namespace vuvedu::glob {
namespace {

// Rows without separators that hold only text and stars exercise the run search, while those with
// "/" and a wildcard, or with "?", classes or braces, exercise the state machine.
TEST(GlobTest, Match) {
  struct Case {
    std::string_view pattern, text, seps;
    bool want;
  } cases[] = {
      {"abc", "abc", "", true},
      {"abc", "abd", "", false},
      {"*", "", "", true},
      {"*", "a/b", "", true},
      {"*", "a/b", "/", false},
      {"a/*", "a/b", "/", true},
      {"**", "a/b/c", "/", true},
      {"a/**/z", "a/b/c/z", "/", true},
      {"*.example.com", "api.example.com", "", true},
      {"*.example.com", "example.com", "", false},
      {"?", "é", "", true},
      {"?", "/", "/", false},
      {"?b", "ab", "", true},
      {"[abc]x", "bx", "", true},
      {"[a-c]x", "dx", "", false},
      {"[!a-c]x", "dx", "", true},
      {"[!a-c]x", "ax", "", false},
      {"{dev,prod}-*", "prod-eu", "", true},
      {"{dev,prod}-*", "test-eu", "", false},
      {"{a,{b,c}d}", "cd", "", true},
      {"{a,}b", "b", "", true},
      {"\\*", "*", "", true},
      {"\\*", "a", "", false},
      {"a*b*c", "aXXbYYc", "", true},
      {"a*b*c", "aXXbYY", "", false},
      {"*-prod", "team-a-prod", "", true},
      {"https://github.com/org/*", "https://github.com/org/repo", "", true},
      // literal text and stars only
      {"*/*", "a/b/c", "", true},
      {"*/*", "abc", "", false},
      {"a*a", "a", "", false},  // the first and last runs do not overlap
      {"a*a", "aa", "", true},
      {"**a**b**", "xaybz", "", true},
      {"*ab*ab", "xabab", "", true},
      {"*ab*ab", "xab", "", false},
      {"é*ü", "éxyü", "", true},
      {"*é", "aé", "", true},
      {"a*", "é", "", false},
      {"*\xff", "a\xff", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(Match(c.pattern, c.text, c.seps), c.want);
  }
}

TEST(GlobTest, CompileErrors) {
  std::ostringstream logged;
  // The logger keeps a pointer to this local stream, so it is reset before the test returns.
  log::SetOutput(&logged);
  for (std::string_view pattern : {"[abc", "{a,b", "a\\", "[]", "[z-a]"}) {
    SCOPED_TRACE(pattern);
    // Emptied for each pattern, so a warning from an earlier one cannot satisfy the checks.
    // MatchWithError does not log; the text comes from Match.
    logged.str("");
    EXPECT_FALSE(MatchWithError(pattern, "a").has_value());
    EXPECT_FALSE(Match(pattern, "a"));
    EXPECT_NE(logged.str().find("level=warning msg=\"failed to compile pattern "),
              std::string::npos)
        << logged.str();
    EXPECT_NE(logged.str().find(" due to error "), std::string::npos) << logged.str();
  }
  log::SetOutput(nullptr);
}

// Without separators this takes the run search. The text ends in 'a' and the last run is "b", so
// the suffix check already gives false.
TEST(GlobTest, LongStarRunsStayFast) {
  std::string text(5000, 'a');
  EXPECT_FALSE(Match("*a*a*a*a*a*a*a*a*a*b", text));
}

// The same "/^a.*$/" matches "abc" as an expression but not as a glob, where its slashes and "^"
// are literal. In the row with "/^x/" the first entry fails both ways and the second matches as a
// glob.
TEST(MatchStringInListTest, Modes) {
  struct Case {
    std::vector<std::string> list;
    std::string_view text, mode;
    bool want;
  } cases[] = {
      {{"/^a.*$/"}, "abc", kRegexp, true},
      {{"/^a.*$/"}, "abc", kGlob, false},
      {{"/^x/", "a*"}, "abc", kRegexp, true},
      {{"a*"}, "abc", kGlob, true},
      {{"a*"}, "abc", kExact, false},
      {{"abc"}, "abc", kExact, true},
      {{"abc"}, "abc", "other", false},
      {{"/"}, "/", kRegexp, true},  // too short for a regex, still a glob
      {{}, "abc", kGlob, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list) + " " + std::string(c.mode));
    EXPECT_EQ(MatchStringInList(c.list, c.text, c.mode), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::glob
