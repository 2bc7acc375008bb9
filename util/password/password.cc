/*
 * Hashes and verifies passwords through an ordered list of hashers built on first use. Hashing
 * takes the first hasher; verification tries them in order and derives staleness from the position
 * of the match. The list holds bcrypt alone, so a valid hash is not reported as stale.
 */
#include "util/password/password.h"

#include <memory>
#include <vector>

#include "platform/bcrypt/bcrypt.h"

namespace vuvedu::password {
namespace {

constexpr int kMinCost = 10;

const std::vector<std::unique_ptr<PasswordHasher>>& PreferredHashers() {
  // Allocated once and never deleted, so the list stays usable while static objects are being
  // destroyed.
  static const auto* hashers = [] {
    auto* list = new std::vector<std::unique_ptr<PasswordHasher>>;
    list->push_back(std::make_unique<BcryptPasswordHasher>(0));
    return list;
  }();
  return *hashers;
}

}  // namespace

errors::Result<std::string> BcryptPasswordHasher::HashPassword(std::string_view password) const {
  return bcrypt::Hash(password, cost_ < kMinCost ? kMinCost : cost_);
}

bool BcryptPasswordHasher::VerifyPassword(std::string_view password, std::string_view hash) const {
  return bcrypt::Matches(password, hash);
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
