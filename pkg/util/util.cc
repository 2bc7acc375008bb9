/*
 * Compares texts without regard to letter case and tests whether bytes, plain or base64-encoded,
 * are valid UTF-8.
 */
#include "pkg/util/util.h"

#include <algorithm>
#include <cctype>

#include "util/base64/base64.h"
#include "util/gofmt/rune.h"

namespace vuvedu::pkg::util {
bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads b without a bound; tolower needs the casts,
  // being undefined for negative chars.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsValidUTF8(std::string_view bytes) {
  return gofmt::InvalidUTF8Offset(bytes) == std::string_view::npos;
}

bool IsBase64DecodeUTF8(std::string_view text) {
  auto decoded = base64::Decode(text);
  return decoded && IsValidUTF8(*decoded);
}

}  // namespace vuvedu::pkg::util
