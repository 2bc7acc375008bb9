/*
 * Checks hashing and verification through the free functions, and directly on a bcrypt hasher
 * where a cost other than the default is needed. Hashes are salted, so the tests look at the
 * prefix, the length and the verification result instead of a fixed string.
 */
#include "util/password/password.h"

#include <gtest/gtest.h>

namespace vuvedu::password {
namespace {

TEST(PasswordTest, HashesWithCostTenAndVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  auto ok = VerifyPassword("correct horse", *hash);
  EXPECT_TRUE(ok.valid);
  EXPECT_FALSE(ok.stale);
  EXPECT_FALSE(VerifyPassword("correct hors", *hash).valid);
  EXPECT_FALSE(VerifyPassword("correct horse", "not a hash").valid);
  EXPECT_FALSE(VerifyPassword("correct horse", "").valid);
  // A fresh salt each time.
  EXPECT_NE(*HashPassword("correct horse"), *hash);
}

TEST(PasswordTest, BlankPasswords) {
  auto hash = HashPassword("");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message(), "blank passwords are not allowed");
  auto made = HashPassword("x");
  ASSERT_TRUE(made);
  EXPECT_FALSE(VerifyPassword("", *made).valid);
}

TEST(PasswordTest, HigherCostIsKeptAndNulRefused) {
  BcryptPasswordHasher hasher(11);
  auto hash = hasher.HashPassword("pw");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$2a$11$"));
  EXPECT_TRUE(hasher.VerifyPassword("pw", *hash));
  // The explicit lengths carry the NUL into the view; built from the pointer alone, it would end
  // at "a", and the one below at "pw", which verifies.
  EXPECT_FALSE(hasher.HashPassword(std::string_view("a\0b", 3)));
  EXPECT_FALSE(hasher.VerifyPassword(std::string_view("pw\0x", 4), *hash));
}

}  // namespace
}  // namespace vuvedu::password
