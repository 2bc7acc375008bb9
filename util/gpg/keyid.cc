/*
 * Tells the two key ID forms apart by length and hexadecimal digits, and reduces either one to 16
 * characters.
 */
#include "util/gpg/keyid.h"

#include <algorithm>
#include <cctype>

namespace vuvedu::gpg {
namespace {

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

bool IsLongKeyID(std::string_view id) { return id.size() == 40 && IsHex(id); }

bool IsShortKeyID(std::string_view id) { return id.size() == 16 && IsHex(id); }

std::string KeyID(std::string_view id) {
  // Offset 24 of 40 leaves the last 16; the length check keeps substr within range.
  if (IsLongKeyID(id)) return std::string(id.substr(24));
  if (IsShortKeyID(id)) return std::string(id);
  return {};
}

}  // namespace vuvedu::gpg
