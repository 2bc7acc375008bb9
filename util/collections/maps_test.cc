/*
 * Merges two maps that share one key and checks that the later value wins, the input keeps its
 * own, and a single map gives an equal copy.
 */
#include "util/collections/maps.h"

#include <string>

#include <gtest/gtest.h>

namespace vuvedu::collections {
namespace {

TEST(MergeTest, LaterMapWins) {
  std::map<std::string, std::string> a{{"k", "1"}, {"only-a", "a"}};
  std::map<std::string, std::string> b{{"k", "2"}, {"only-b", "b"}};
  std::map<std::string, std::string> want{{"k", "2"}, {"only-a", "a"}, {"only-b", "b"}};
  EXPECT_EQ(Merge(a, b), want);
  EXPECT_EQ(a.at("k"), "1");  // inputs untouched
  EXPECT_EQ(Merge(a), a);
}

}  // namespace
}  // namespace vuvedu::collections
