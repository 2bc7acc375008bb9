/*
 * Runs one table of names through all three validators and compares each result with its own
 * column, then checks the wording of two errors. The table shows where the rules part: a dot is
 * fine in an object name but not in a namespace, and a path segment may be nearly anything.
 */
#include "platform/kube/names.h"

#include <gtest/gtest.h>

namespace vuvedu::kube {
namespace {

TEST(NamesTest, OnlyKubernetesNamesPass) {
  struct Case {
    std::string name;
    bool object;   // a valid object name
    bool ns;       // a valid namespace name
    bool segment;  // may stand as one path segment
  };
  // The long names sit at the limits: 63 characters is the longest namespace, 64 is still a valid
  // object name, and 254 is one too many for that.
  const Case cases[] = {
      {"web", true, true, true},
      {"web-1.example", true, false, true},
      {".", false, false, false},
      {"..", false, false, false},
      {"", false, false, true},
      {"a/b", false, false, false},
      {"a%2Fb", false, false, false},
      {"Web", false, false, true},
      {"-web", false, false, true},
      {"web.", false, false, true},
      {"a..b", false, false, true},
      {std::string(63, 'a'), true, true, true},
      {std::string(64, 'a'), true, false, true},
      {std::string(254, 'a'), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateObjectName(c.name).has_value(), c.object);
    EXPECT_EQ(ValidateNamespaceName(c.name).has_value(), c.ns);
    EXPECT_EQ(ValidatePathSegmentName(c.name).has_value(), c.segment);
  }
  EXPECT_EQ(ValidatePathSegmentName("..").error().message(),
            "invalid resource name \"..\": may not be '..'");
  // The first 48 characters end exactly after "subdomain".
  EXPECT_EQ(ValidateObjectName(".").error().message().substr(0, 48),
            "invalid name \".\": a lowercase RFC 1123 subdomain");
}

}  // namespace
}  // namespace vuvedu::kube
