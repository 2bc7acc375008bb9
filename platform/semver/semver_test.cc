/*
 * Pins down parsing, ordering and printing of versions through Parse, ParseGeneric, String and the
 * comparison operators. The first two tests run over tables, with SCOPED_TRACE naming the input
 * that failed.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace vuvedu::semver {
namespace {

TEST(SemverTest, ParseFillsMissingPartsAndRejectsJunk) {
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"v5.3.0", "5.3.0"},
      {"3.8", "3.8.0"},
      {"4", "4.0.0"},
      {"v1.2.3-rc.1+b.7", "1.2.3-rc.1+b.7"},
      {"1.2.3.4", ""},
      {"1..2", ""},
      {"x1.2", ""},
      {"1.2-", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "Invalid Semantic Version");
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->String(), c.want);
    }
  }
}

TEST(SemverTest, OrderFollowsNumbersThenPrereleases) {
  // Each is lower than the next.
  const char* ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0",       "1.2.0",         "1.10.0",           "3.8.5",        "v99.99.99"};
  // Testing both directions catches an order that calls neighbours equal. As text, "beta.11" would
  // sort before "beta.2" and "1.10.0" before "1.2.0", so these rows prove numeric comparison.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i]);
    EXPECT_LT(*Parse(ordered[i]), *Parse(ordered[i + 1]));
    EXPECT_FALSE(*Parse(ordered[i + 1]) < *Parse(ordered[i]));
  }
  EXPECT_EQ(*Parse("v1.2.3+a"), *Parse("1.2.3+b"));
}

TEST(SemverTest, GenericVersionsKeepTheirParts) {
  EXPECT_EQ(ParseGeneric("v1.29")->String(), "1.29");
  EXPECT_EQ(ParseGeneric("1.29.3-gke.100")->String(), "1.29.3-gke.100");
  auto bad = ParseGeneric("1.x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Malformed version: 1.x");
}

}  // namespace
}  // namespace vuvedu::semver
