/*
 * Turns armoured public key text into fingerprints in two passes. Dearmor first goes through the
 * text line by line and collects the decoded bytes of its blocks; PrimaryKeyFingerprints then
 * walks the OpenPGP packets in those bytes, hashes the primary key packets and steps over the
 * others by their length. A problem in one block fails the whole call, so a partial list is not
 * returned.
 */
#include "util/gpg/armor.h"

#include <openssl/sha.h>

#include "util/base64/base64.h"

namespace vuvedu::gpg {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The binary content of every armoured block.
errors::Result<std::vector<std::string>> Dearmor(std::string_view text) {
  std::vector<std::string> blocks;
  enum { kOutside, kHeaders, kBody, kDone } state = kOutside;
  std::string body;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimLine(text.substr(0, nl));
    // The last line may lack a line break; emptying the view then ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    switch (state) {
      case kOutside:
        if (line == kBegin) state = kHeaders, body.clear();
        break;
      // A blank line must end the headers. Without one, the first Base64 line is taken for a
      // header and fails, as it holds no ": ".
      case kHeaders:
        if (line.empty())
          state = kBody;
        else if (line.find(": ") == std::string_view::npos)
          return errors::Fail("armor header");
        break;
      case kBody:
      case kDone:
        if (line == kEnd) {
          auto bytes = base64::Decode(body);
          if (!bytes) return errors::Fail("armor body");
          blocks.push_back(std::move(*bytes));
          state = kOutside;
        } else if (state == kBody && line.starts_with('=')) {
          state = kDone;  // the checksum line
        } else if (state == kBody) {
          body += line;
        } else {
          // After the "=" line only the end line is accepted, not even a blank one.
          return errors::Fail("armor after checksum");
        }
        break;
    }
  }
  if (state != kOutside) return errors::Fail("unterminated armor");
  if (blocks.empty()) return errors::Fail("no armor");
  return blocks;
}

}  // namespace

errors::Result<std::vector<std::string>> PrimaryKeyFingerprints(std::string_view text) {
  auto blocks = Dearmor(text);
  if (!blocks) return errors::Fail(blocks.error());
  std::vector<std::string> out;
  for (const std::string& data : *blocks) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size(), i = 0;
    while (i < n) {
      unsigned char b = p[i++];
      if ((b & 0x80) == 0) return errors::Fail("packet header");
      int tag;
      size_t len;
      if (b & 0x40) {  // new format
        tag = b & 0x3f;
        if (i >= n) return errors::Fail("packet length");
        unsigned o1 = p[i++];
        if (o1 < 192) {
          len = o1;
        } else if (o1 < 224) {
          if (i >= n) return errors::Fail("packet length");
          // Two-byte lengths carry on where one byte stops: 192, 0 gives 192, and 223, 255 gives
          // (31 << 8) + 255 + 192 = 8383.
          len = ((o1 - 192) << 8) + p[i++] + 192;
        } else if (o1 == 255) {
          if (i + 4 > n) return errors::Fail("packet length");
          len =
              (size_t(p[i]) << 24) | (size_t(p[i + 1]) << 16) | (size_t(p[i + 2]) << 8) | p[i + 3];
          i += 4;
        } else {
          return errors::Fail("partial packet");
        }
      } else {  // old format
        // The byte 0x99, for example, gives tag 6 and kind 1, so two length bytes follow.
        tag = (b >> 2) & 0x0f;
        int kind = b & 3;
        if (kind == 3) return errors::Fail("indeterminate packet");
        size_t bytes = kind == 0 ? 1 : kind == 1 ? 2 : 4;
        if (i + bytes > n) return errors::Fail("packet length");
        len = 0;
        for (size_t k = 0; k < bytes; ++k) len = (len << 8) | p[i + k];
        i += bytes;
      }
      // Comparing with the bytes left avoids an overflow in i + len. The checks above keep i at or
      // below n, so n - i cannot wrap.
      if (len > n - i) return errors::Fail("packet body");
      if (tag == 6) {
        // The test for an empty body must come before p[i] is read. The upper limit is there
        // because the hashed prefix has only two bytes for the length.
        if (len < 1 || p[i] != 4 || len > 0xffff) return errors::Fail("key version");
        std::string hashed;
        hashed.reserve(len + 3);
        // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length and the packet body,
        // whichever header format the packet itself used.
        hashed += static_cast<char>(0x99);
        hashed += static_cast<char>(len >> 8);
        hashed += static_cast<char>(len & 0xff);
        hashed.append(data, i, len);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
        static const char kHex[] = "0123456789ABCDEF";
        std::string fp;
        for (unsigned char d : digest) {
          fp += kHex[d >> 4];
          fp += kHex[d & 15];
        }
        out.push_back(std::move(fp));
      }
      i += len;
    }
  }
  return out;
}

}  // namespace vuvedu::gpg
