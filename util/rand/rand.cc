/*
 * Draws bytes from OpenSSL's generator and shapes them into text. Bytes makes the one call to
 * RAND_bytes; StringFromCharset and RandHex take their raw bytes from it and wrap its error in
 * their own message, and String is StringFromCharset over the letters.
 */
#include "util/rand/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

namespace vuvedu::rand {

errors::Result<std::string> Bytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its length as an int, so a larger n has to be refused before the cast.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errors::Fail("crypto/rand: {}", buf);
  }
  return out;
}

errors::Result<std::string> StringFromCharset(size_t n, std::string_view charset) {
  if (n > 0 && charset.empty()) {
    return errors::Fail("failed to generate random string: empty character set");
  }
  std::string out;
  out.reserve(n);
  const uint64_t m = charset.size();
  // Rejection sampling over 32-bit draws keeps every character equally likely.
  const uint64_t limit = m == 0 ? 0 : (uint64_t{1} << 32) / m * m;
  // With 52 letters the limit is 4294967248, so the top 48 of the 2^32 possible draws are dropped;
  // the next round asks only for the characters still missing.
  while (out.size() < n) {
    auto raw = Bytes((n - out.size()) * 4);
    if (!raw) return errors::Fail(errors::Wrap(raw.error(), "failed to generate random string"));
    for (size_t i = 0; i + 4 <= raw->size() && out.size() < n; i += 4) {
      uint64_t v = 0;
      for (size_t j = 0; j < 4; ++j) v = (v << 8) | static_cast<unsigned char>((*raw)[i + j]);
      if (v < limit) out.push_back(charset[v % m]);
    }
  }
  return out;
}

errors::Result<std::string> String(size_t n) { return StringFromCharset(n, kLetters); }

errors::Result<std::string> RandHex(size_t n) {
  // The extra byte covers an odd n: 5 takes 3 bytes, giving 6 digits, and the resize below cuts
  // them to 5.
  auto raw = Bytes(n / 2 + 1);
  if (!raw) return errors::Fail(errors::Wrap(raw.error(), "failed to generate random string"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw->size() * 2);
  for (unsigned char c : *raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  out.resize(n);
  return out;
}

}  // namespace vuvedu::rand
