/*
 * Checks that key derivation is repeatable and that sealed values open only with the right key and
 * unchanged bytes.
 */
#include "util/crypto/crypto.h"

#include <gtest/gtest.h>

namespace vuvedu::crypto {
namespace {

TEST(CryptoTest, KeyFromPassphraseIsStable) {
  auto a = KeyFromPassphrase("server-secret");
  auto b = KeyFromPassphrase("server-secret");
  auto c = KeyFromPassphrase("other-secret");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(CryptoTest, EncryptDecryptAndTampering) {
  auto key = *KeyFromPassphrase("k");
  auto other = *KeyFromPassphrase("k2");
  auto sealed = Encrypt("hello, world", key);
  ASSERT_TRUE(sealed);
  // 12 nonce bytes, 12 of cipher text for the 12 characters, 16 of tag.
  EXPECT_EQ(sealed->size(), 12u + 12u + 16u);
  EXPECT_NE(*sealed, *Encrypt("hello, world", key));  // fresh nonce
  auto plain = Decrypt(*sealed, key);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "hello, world");

  EXPECT_FALSE(Decrypt(*sealed, other));
  // One flipped bit in each part of the 40 bytes: 0 is in the nonce, 13 in the cipher text (12 to
  // 23), 39 in the tag.
  for (size_t i : {size_t{0}, size_t{13}, sealed->size() - 1}) {
    std::string tampered = *sealed;
    tampered[i] ^= 1;
    auto bad = Decrypt(tampered, key);
    ASSERT_FALSE(bad) << i;
    EXPECT_EQ(bad.error().message(), "cipher: message authentication failed");
  }
  // 11 bytes is one short of a nonce, which has its own message.
  auto short_data = Decrypt(std::string(11, 'x'), key);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message(), "data length is less than nonce size");
  EXPECT_FALSE(Encrypt("x", "short key"));
  // An empty value still seals to 28 bytes, nonce and tag.
  auto empty = Encrypt("", key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*Decrypt(*empty, key), "");
  // 16-byte keys work too.
  EXPECT_EQ(*Decrypt(*Encrypt("v", std::string(16, 'k')), std::string(16, 'k')), "v");
}

}  // namespace
}  // namespace vuvedu::crypto
