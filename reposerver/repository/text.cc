/*
 * Turns the bytes of a manifest into UTF-8. ReadManifestText loads the file and passes read errors
 * on; DecodeManifestText picks the encoding from the leading mark, strips it and sends UTF-16 in
 * either byte order through FromUTF16.
 */
#include "reposerver/repository/text.h"

#include "util/gofmt/rune.h"
#include "util/io/io.h"

namespace vuvedu::reposerver::repository {
namespace {

std::string FromUTF16(std::string_view bytes, bool big_endian) {
  constexpr char32_t kReplacement = 0xFFFD;
  // Reads bytes i and i + 1, so callers check the bounds first.
  auto unit = [&](size_t i) -> char16_t {
    auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(bytes.size() / 2 + bytes.size() / 8);
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        gofmt::AppendRune(out,
                          0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // After a high surrogate without its partner only that unit is replaced; the next one is
    // decoded on its own turn.
    gofmt::AppendRune(out, u >= 0xD800 && u < 0xE000 ? kReplacement : u);
  }
  if (i < bytes.size()) gofmt::AppendRune(out, kReplacement);
  return out;
}

}  // namespace

std::string DecodeManifestText(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (bytes.starts_with("\xFF\xFE")) return FromUTF16(std::string_view(bytes).substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return FromUTF16(std::string_view(bytes).substr(2), true);
  return bytes;
}

errors::Result<std::string> ReadManifestText(const std::string& path) {
  auto bytes = io::ReadFile(path);
  if (!bytes) return errors::Fail(bytes.error());
  return DecodeManifestText(std::move(*bytes));
}

}  // namespace vuvedu::reposerver::repository
