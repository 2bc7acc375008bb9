// bcrypt password hashes ("$2a$..."), made and checked by libxcrypt.
//
//   auto hash = bcrypt::Hash("s3cret-pass", 10);        // Result<std::string>, a fresh salt
//   if (!hash) return Fail(hash.error());
//   bool ok = bcrypt::Matches(input, *hash);
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::bcrypt {

// The "$2a$" hash of `password` at `cost` (libxcrypt's range: 4 to 31) with a fresh random
// salt. Errors: a password holding a NUL byte ("password must not contain NUL characters": the
// hashing reads a C string and would cut it short silently), a cost out of range or no salt
// ("failed to generate bcrypt salt"), a failed hashing ("bcrypt hashing failed").
errors::Result<std::string> Hash(std::string_view password, int cost);

// Whether `password` hashes to `hash`, compared in constant time. A hash that is not bcrypt's
// ("$2..."), or a password holding a NUL byte, never matches.
bool Matches(std::string_view password, std::string_view hash);

}  // namespace vuvedu::bcrypt
