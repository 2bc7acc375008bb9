/*
 * Checks both quantity functions against tables of input and expected result, covering suffix
 * choice, rounding, sign and text that must be refused.
 */
#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

#include <limits>

namespace vuvedu::kube {
namespace {

TEST(QuantityTest, CanonicalForms) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
  };
  // "1.1n" and "0.0000000001" pin the rounding up to whole nano units, "0.5Ki" a binary value too
  // small for a suffix, and "1000e3" that the exponent notation survives.
  std::vector<Case> cases = {
      {"1000m", "1"},     {"1", "1"},           {"0.5", "500m"},      {"1.5", "1500m"},
      {"100m", "100m"},   {"1500m", "1500m"},   {"2000", "2k"},       {"1.5Gi", "1536Mi"},
      {"1024Mi", "1Gi"},  {"1536", "1536"},     {"0.5Ki", "512"},     {"1e3", "1e3"},
      {"1000e3", "1e6"},  {"12e-3", "12e-3"},   {"0", "0"},           {"0.000Mi", "0"},
      {"-1.5", "-1500m"}, {"+2", "2"},          {"0.0000000001", "1n"}, {"1.1n", "2n"},
      {"128974848", "128974848"}, {"129e6", "129e6"}, {"129M", "129M"}, {"123Mi", "123Mi"}, {"0.5m", "500u"},
      {"abc", ""},        {"1.2.3", ""},        {"1Zi", ""},          {"", ""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = CanonicalQuantity(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      // Must be an ASSERT: the next line dereferences the result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(QuantityTest, MilliValues) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // "1500u" and "-1500u" show that rounding goes towards positive infinity, and "9E" that 9 *
  // 10^21 thousandths clamp to the 64-bit maximum.
  std::vector<Case> cases = {
      {"250m", 250},          {"1", 1000},        {"0.5", 500},
      {"1Gi", 1073741824000}, {"128Mi", 134217728000}, {"1e3", 1000000},
      {"1n", 1},              {"1500u", 2},       {"-1500u", -1},
      {"0", 0},               {"9E", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = MilliValue(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(MilliValue("lots"));
}

}  // namespace
}  // namespace vuvedu::kube
