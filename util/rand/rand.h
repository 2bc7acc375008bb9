// Random texts from the operating system's cryptographic random source.
//
//   auto state = rand::String(24);          // 24 letters
//   auto nonce = rand::RandHex(16);         // 16 lower-case hex digits
//   if (!nonce) return Fail(nonce.error());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::rand {

// The 52 ASCII letters, lower case first.
inline constexpr std::string_view kLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `n` cryptographically random bytes. Fails with the random source's message.
errors::Result<std::string> Bytes(size_t n);

// `n` characters (bytes) of `charset`, each drawn uniformly and independently. A failure of
// the random source gives "failed to generate random string: <cause>". An empty charset with
// n > 0 is a programming error and fails the same way.
errors::Result<std::string> StringFromCharset(size_t n, std::string_view charset);

// `n` letters drawn from kLetters.
errors::Result<std::string> String(size_t n);

// `n` lower-case hexadecimal characters (made from n/2+1 random bytes).
errors::Result<std::string> RandHex(size_t n);

}  // namespace vuvedu::rand
