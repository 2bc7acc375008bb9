/*
 * Runs constraints from text to verdict through the public functions: a table of accepted forms, a
 * list of refused texts, and the exact reasons Validate gives. Check and Validate are asked about
 * the same pairs, so a change that makes them disagree shows up here.
 */
#include "platform/semver/constraint.h"

#include <gtest/gtest.h>

namespace vuvedu::semver {
namespace {

TEST(ConstraintTest, ChecksVersionsAgainstEachForm) {
  struct Case {
    std::string constraint;
    std::string version;
    bool want;
  };
  // Many rows sit on both sides of an edge: "1.2" takes 1.2.9 but not 1.3.0, and "> 1.x" starts at
  // 2.0.0, not just above 1.0.0.
  const Case cases[] = {
      {">= 1.0.0", "1.2.0", true},
      {">=1.0.0", "0.9.9", false},
      {"=> 1.0", "1.0.0", true},
      {"> 1.0.0", "1.0.0", false},
      {"< 2", "1.9.9", true},
      {"<= 1.2", "1.2.0", true},
      {"=< 1.2.x", "1.2.7", true},
      {"= 1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"!= 1.2.3", "1.2.4", true},
      {"1.2", "1.2.9", true},
      {"1.2", "1.3.0", false},
      {"1.x", "1.9.0", true},
      {"!= 1.x", "1.5.0", false},
      {"> 1.x", "2.0.0", true},
      {"> 1.x", "1.9.9", false},
      {"*", "7.0.0", true},
      {"^1.2", "1.9.0", true},
      {"^1.2", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"~1.2.0", "1.2.9", true},
      {"~1.2.0", "1.3.0", false},
      {"~> 1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {">1.0, <2", "2.0.0", false},
      {">1.0 <2", "1.5.0", true},
      {"1.x || >=3", "3.1.0", true},
      {"1.x || >=3", "2.1.0", false},
      {"v1.2.3", "1.2.3", true},
      // Pre-releases only satisfy comparisons that name one.
      {">= 1.0.0", "1.2.0-rc.1", false},
      {">= 1.2.0-rc.0", "1.2.0-rc.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint + " / " + c.version);
    auto constraint = ParseConstraint(c.constraint);
    ASSERT_TRUE(constraint) << constraint.error().message();
    auto v = Parse(c.version);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(constraint->Check(*v), c.want);
    // An empty list of reasons has to mean the same as a true Check.
    EXPECT_EQ(constraint->Validate(*v).empty(), c.want);
  }
}

TEST(ConstraintTest, RefusesTextsThatAreNoConstraint) {
  for (const char* text : {"", "  ", "main", ">= banana", "1..2", "!1.0", ">=", "1.2.3.4", "||"}) {
    SCOPED_TRACE(text);
    auto c = ParseConstraint(text);
    ASSERT_FALSE(c);
    // The text is quoted untrimmed, so the blank one keeps its two spaces.
    EXPECT_EQ(c.error().message(), std::string("improper constraint: ") + text);
  }
}

TEST(ConstraintTest, ValidateNamesEveryFailedComparison) {
  auto c = ParseConstraint(">= 1.2, < 2 || ^3.1");
  ASSERT_TRUE(c);
  // "< 2" holds for 1.1.0 and therefore adds no reason.
  EXPECT_EQ(c->Validate(*Parse("1.1.0")),
            (std::vector<std::string>{"1.1.0 is less than 1.2", "1.1.0 does not satisfy ^3.1"}));
  // All three comparisons name releases, so each gives the same sentence and duplicates are kept.
  EXPECT_EQ(c->Validate(*Parse("2.0.0-rc.1")),
            (std::vector<std::string>{"2.0.0-rc.1 is a prerelease version and the constraint is "
                                      "only looking for release versions",
                                      "2.0.0-rc.1 is a prerelease version and the constraint is "
                                      "only looking for release versions",
                                      "2.0.0-rc.1 is a prerelease version and the constraint is "
                                      "only looking for release versions"}));
  // 3.4.0 fails "< 2", but the second alternative holds and that reason is dropped.
  EXPECT_TRUE(c->Validate(*Parse("3.4.0")).empty());
}

}  // namespace
}  // namespace vuvedu::semver
