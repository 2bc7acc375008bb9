/*
 * Checks the hash format, the matching rules and the two refusals that input can provoke.
 */
#include "platform/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

namespace vuvedu::bcrypt {
namespace {

TEST(Bcrypt, HashesAtTheCostAndMatches) {
  auto hash = Hash("pw", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2a$04$")) << *hash;
  // 7 characters of version and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(Matches("pw", *hash));
  EXPECT_FALSE(Matches("pw ", *hash));
  // The explicit length keeps the NUL in the view; cut at it, the password would be "pw" and
  // match.
  EXPECT_FALSE(Matches(std::string_view("pw\0x", 4), *hash));
  EXPECT_FALSE(Matches("pw", "$1$salt$notbcrypt"));
  EXPECT_NE(*Hash("pw", 4), *hash);  // a fresh salt each time
}

TEST(Bcrypt, Refusals) {
  auto nul = Hash(std::string_view("a\0b", 3), 4);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "password must not contain NUL characters");
  auto cost = Hash("pw", 40);
  ASSERT_FALSE(cost);
  EXPECT_EQ(cost.error().message(), "failed to generate bcrypt salt");
}

}  // namespace
}  // namespace vuvedu::bcrypt
