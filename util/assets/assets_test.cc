/*
 * Checks file and directory lookups against the tree built into the program.
 */
#include "util/assets/assets.h"

#include <gtest/gtest.h>

namespace vuvedu::assets {
namespace {

TEST(AssetsTest, TreeHoldsTheBadgeAndTheUIPlaceholders) {
  ASSERT_TRUE(ReadFile("badge.svg"));
  EXPECT_TRUE(ReadFile("badge.svg")->starts_with("<svg width=\"131\" height=\"20\" "));
  // An existing file without content gives a value holding an empty view, not nullopt.
  EXPECT_EQ(ReadFile("ui/dist/app/gitkeep"), std::string_view());
  EXPECT_EQ(ReadFile("ui/dist/app/assets/images/resources/.gitkeep"), std::string_view());
  EXPECT_FALSE(ReadFile("ui/dist/app/index.html"));
  EXPECT_FALSE(ReadFile("ui/dist"));

  for (std::string_view dir : {"", "ui", "ui/dist/app", "ui/dist/app/assets/images/resources"}) {
    EXPECT_TRUE(IsDir(dir)) << dir;
  }
  // "u" and "ui/dis" are prefixes that stop inside a name, so they are not directories.
  for (std::string_view not_dir : {"badge.svg", "ui/dist/app/gitkeep", "u", "ui/dis", "nope"}) {
    EXPECT_FALSE(IsDir(not_dir)) << not_dir;
  }
}

}  // namespace
}  // namespace vuvedu::assets
