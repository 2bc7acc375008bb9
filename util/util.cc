#include "util/util.h"

#include <openssl/sha.h>

#include "util/base64/base64.h"
#include "util/rand/rand.h"

namespace vuvedu::util {

errors::Result<std::string> MakeSignature(size_t size) {
  auto raw = rand::Bytes(size);
  if (!raw) return errors::Fail(raw.error());
  return base64::Encode(*raw);
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace vuvedu::util
