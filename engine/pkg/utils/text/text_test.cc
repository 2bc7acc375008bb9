#include "engine/pkg/utils/text/text.h"

#include <string>

#include <gtest/gtest.h>

namespace vuvedu::text {
namespace {

TEST(FirstNonEmptyTest, Cases) {
  EXPECT_EQ(FirstNonEmpty(), "");
  EXPECT_EQ(FirstNonEmpty("", ""), "");
  EXPECT_EQ(FirstNonEmpty("", "info"), "info");
  std::string level = "debug";
  EXPECT_EQ(FirstNonEmpty(level, "info"), "debug");
}

}  // namespace
}  // namespace vuvedu::text
