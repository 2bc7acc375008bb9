/*
 * Hash creates a salted setting and hashes the password with it; Matches hashes the candidate with
 * the stored hash as its setting and compares the two strings.
 */
#include "platform/bcrypt/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>

namespace vuvedu::bcrypt {

namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size check comes first because the comparison reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

errors::Result<std::string> Hash(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) {
    return errors::Fail("password must not contain NUL characters");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // A null buffer of length 0 makes libxcrypt draw the random salt bytes itself.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting.data(), setting.size()) == nullptr) {
    return errors::Fail("failed to generate bcrypt salt");
  }
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in NUL, which crypt_rn requires.
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return errors::Fail("bcrypt hashing failed");
  // The result points into data, so it is copied before data is freed.
  return std::string(out);
}

bool Matches(std::string_view password, std::string_view hash) {
  if (!hash.starts_with("$2") || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  // A bcrypt string starts with its own version, cost and salt, so the whole hash can serve as the
  // setting.
  std::string phrase(password), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace vuvedu::bcrypt
