/*
 * Checks the text helpers at their edges: no arguments, all-empty input, inner spaces and
 * non-ASCII bytes.
 */
#include "engine/pkg/utils/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvedu::text {
namespace {

TEST(FirstNonEmptyTest, Cases) {
  EXPECT_EQ(FirstNonEmpty(), "");
  EXPECT_EQ(FirstNonEmpty("", ""), "");
  EXPECT_EQ(FirstNonEmpty("", "info"), "info");
  std::string level = "debug";
  EXPECT_EQ(FirstNonEmpty(level, "info"), "debug");
}

TEST(TextTest, TrimSpaceAndAsciiLower) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // The UTF-8 bytes of Ä lie outside A to Z, so they stay as they are.
  EXPECT_EQ(AsciiLower("Git@GitHub.COM:Org/Ä"), "git@github.com:org/Ä");
}

}  // namespace
}  // namespace vuvedu::text
