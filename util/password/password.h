// Password hashing for local accounts.
//
//   auto hash = password::HashPassword("s3cret-pass");      // bcrypt, cost 10
//   if (!hash) return Fail(hash.error());
//   auto [valid, stale] = password::VerifyPassword(input, *hash);
//   if (valid && stale) ...   // made by an older scheme: rehash and store again
//
// Hashers are kept in an ordered list: the first makes new hashes, later ones only verify, so
// a hash made by an older scheme still verifies and is reported as stale.
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::password {

class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;
  // The hash of a password, or the hashing error.
  virtual errors::Result<std::string> HashPassword(std::string_view password) const = 0;
  // Whether the password matches the hash. A malformed hash never matches.
  virtual bool VerifyPassword(std::string_view password, std::string_view hash) const = 0;
};

// bcrypt (libxcrypt, "$2a$" hashes). Costs below 10 hash at cost 10.
class BcryptPasswordHasher : public PasswordHasher {
 public:
  explicit BcryptPasswordHasher(int cost = 0) : cost_(cost) {}
  errors::Result<std::string> HashPassword(std::string_view password) const override;
  bool VerifyPassword(std::string_view password, std::string_view hash) const override;
  int cost() const { return cost_; }

 private:
  int cost_;
};

// The hash made by the preferred hasher. An empty password fails with
// "blank passwords are not allowed" without hashing.
errors::Result<std::string> HashPassword(std::string_view password);

struct Verification {
  bool valid = false;
  // The hash verified, but not with the preferred hasher: rehash.
  bool stale = false;
};

// Verifies a password against a stored hash. An empty password is never valid.
Verification VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace vuvedu::password
