/*
 * Table tests for both directions of the duration text form, including the two ends of the 64-bit
 * range. Values that parse are also formatted and parsed again, which ties the two functions to
 * each other.
 */
#include "util/duration/duration.h"

#include <gtest/gtest.h>

namespace vuvedu::duration {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, GoTextForm) {
  struct Case {
    Duration in;
    std::string want;
  };
  // The two extremes differ in sign and in the last digit, because the negative side reaches one
  // nanosecond further.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {100ms, "100ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3min, "3m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-2min, "-2m0s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(ParseDuration, GoSyntax) {
  struct Case {
    std::string in;
    Duration want;
  };
  // "0.0000000015s" is one and a half nanoseconds and shows that the excess is cut off, not
  // rounded up.
  const Case cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-2m", -2min},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"100ms", 100ms},
      {"2h45m", 2h + 45min},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {"3ns", 3ns},
      {"-1.5h", -90min},
      {"0.0000000015s", 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // The checks below dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // What is printed reads back unchanged.
    EXPECT_EQ(ParseDuration(FormatDuration(*got)).value(), *got);
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The expected texts are raw strings: in the last case the input holds one control byte, while
  // the message spells it as the four characters \x01. "1h5" shows that a valid first term does
  // not excuse a later one without a unit.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\x01s", R"(time: unknown unit "\x01s" in duration "1\x01s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::duration
