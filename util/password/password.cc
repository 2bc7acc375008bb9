#include "util/password/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>
#include <vector>

namespace vuvedu::password {
namespace {

constexpr int kMinCost = 10;

const std::vector<std::unique_ptr<PasswordHasher>>& PreferredHashers() {
  static const auto* hashers = [] {
    auto* list = new std::vector<std::unique_ptr<PasswordHasher>>;
    list->push_back(std::make_unique<BcryptPasswordHasher>(0));
    return list;
  }();
  return *hashers;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

errors::Result<std::string> BcryptPasswordHasher::HashPassword(std::string_view password) const {
  // crypt() reads a C string: a password with a NUL byte would be cut short silently.
  if (password.find('\0') != std::string_view::npos) {
    return errors::Fail("password must not contain NUL characters");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  int cost = cost_ < kMinCost ? kMinCost : cost_;
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting.data(), setting.size()) == nullptr) {
    return errors::Fail("failed to generate bcrypt salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return errors::Fail("bcrypt hashing failed");
  return std::string(out);
}

bool BcryptPasswordHasher::VerifyPassword(std::string_view password, std::string_view hash) const {
  if (!hash.starts_with("$2") || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

errors::Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return errors::Fail("blank passwords are not allowed");
  return PreferredHashers().front()->HashPassword(password);
}

Verification VerifyPassword(std::string_view password, std::string_view hash) {
  if (password.empty()) return {};
  const auto& hashers = PreferredHashers();
  for (size_t i = 0; i < hashers.size(); ++i) {
    if (hashers[i]->VerifyPassword(password, hash)) return {.valid = true, .stale = i != 0};
  }
  return {};
}

}  // namespace vuvedu::password
