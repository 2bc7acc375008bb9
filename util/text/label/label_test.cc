/*
 * Checks Parse on good lists, on no list and on malformed entries, comparing whole maps and whole
 * messages.
 */
#include "util/text/label/label.h"

#include <gtest/gtest.h>

namespace vuvedu::label {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(ParseTest, Entries) {
  struct Case {
    std::vector<std::string> in;
    Labels want;
  } cases[] = {
      {{}, {}},
      {{"a=b", "c=d"}, {{"a", "b"}, {"c", "d"}}},
      {{"a="}, {{"a", ""}}},
      {{"=v"}, {{"", "v"}}},
      {{"a=1", "a=2"}, {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto got = Parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An empty list must still give a map, so the inner optional is checked apart from the result.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
}

TEST(ParseTest, NoListGivesNoMap) {
  auto got = Parse(std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(ParseTest, MalformedEntries) {
  for (std::string entry : {"a=b=c", "a"}) {
    SCOPED_TRACE(entry);
    // The good entry in front shows that one bad entry fails the whole list.
    auto got = Parse(std::vector<std::string>{"ok=1", entry});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "labels should have key=value, but instead got: " + entry);
  }
}

}  // namespace
}  // namespace vuvedu::label
