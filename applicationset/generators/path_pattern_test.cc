/*
 * Checks PathPattern through Compile and Matches, with one table of patterns that must compile and
 * one of patterns that must not. The first compares the verdict for each pattern and path. The
 * second looks only for the fixed part of the error text, so the reported offset can change
 * without failing it. Each row is traced, so a failure names its pattern.
 */
#include "applicationset/generators/path_pattern.h"

#include <gtest/gtest.h>

namespace vuvedu::applicationset::generators {
namespace {

TEST(PathPattern, MatchesWholePathsWithStarsStoppingAtSlashes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  // The row "a*b*c" on "abcbc" needs a retry: the first "c" ends at 3 of 5 bytes, so the last star
  // widens until it reaches the "c" at 4.
  const Case cases[] = {
      {"apps/*", "apps/a", true},
      {"apps/*", "apps/a/b", false},
      {"apps/*", "apps/", true},
      {"apps/*", "apps", false},
      {"apps", "apps", true},
      {"apps", "apps/a", false},
      {"*", "apps", true},
      {"*", "apps/a", false},
      {"*/*", "apps/a", true},
      {"apps/*/base", "apps/web/base", true},
      {"apps/*/base", "apps/web/v1/base", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b*c", "abcbc", true},
      {"a*/c", "ab/c", true},
      {"*x", "a/x", false},
      {"ap?s/a", "apps/a", true},
      {"apps?a", "apps/a", false},
      {"apps/??", "apps/é1", true},  // one character, two bytes
      // Classes, ranges and negation.
      {"apps/[ab]", "apps/b", true},
      {"apps/[ab]", "apps/c", false},
      {"apps/[a-c]x", "apps/bx", true},
      {"apps/[^a-c]x", "apps/bx", false},
      {"apps/[^a-c]x", "apps/dx", true},
      {"apps/[!a]", "apps/!", true},  // "!" is a member, not a negation
      {"apps/[!a]", "apps/b", false},
      {"apps[/]web", "apps/web", true},  // a class may match "/"
      {"*[a/]*z", "a/z", true},          // ... which a later star cannot skip
      // Escapes.
      {"apps/\\*", "apps/*", true},
      {"apps/\\*", "apps/a", false},
      {"apps/\\[a]", "apps/[a]", true},
      {"apps/[\\]]", "apps/]", true},
      {"apps/[\\-]", "apps/-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto pattern = PathPattern::Compile(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().message();
    EXPECT_EQ(pattern->Matches(c.path), c.match);
  }
}

TEST(PathPattern, RefusesMalformedPatterns) {
  // A bare "-" is no class member, so "[a-]" and "[-a]" fail where "[\-]" compiles. The last
  // pattern ends inside an escape that should have given the range its upper end.
  for (const char* malformed :
       {"apps/[a", "apps/[]", "apps/[^]", "apps/\\", "apps/[a-]", "apps/[-a]", "apps/[a-\\"}) {
    SCOPED_TRACE(malformed);
    auto pattern = PathPattern::Compile(malformed);
    ASSERT_FALSE(pattern);
    EXPECT_NE(pattern.error().message().find("syntax error in pattern"), std::string::npos);
  }
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
