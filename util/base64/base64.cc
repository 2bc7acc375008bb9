/*
 * Converts between bytes and base64 text, six bits at a time. Both encoders share EncodeWith and
 * differ in alphabet and fill. Decode looks characters up in one of two tables built at compile
 * time, gathers their bits in an accumulator, and applies the fill and strictness rules once the
 * text has been read.
 */
#include "util/base64/base64.h"

#include <cstdint>

namespace vuvedu::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The cast to an unsigned byte keeps a value from 0x80 up from spreading its sign over the
    // other bytes.
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The tail is completed with zero bits: "f" is 0x66, giving sextets 25 and 32, which is "Zg",
    // and then two fill signs.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Sextet values by byte, -1 for a byte outside the alphabet. The URL table also reads the
// standard alphabet's "+" and "/".
struct SextetTable {
  int8_t value[256];
};

constexpr SextetTable MakeTable(bool url) {
  SextetTable t{};
  for (int i = 0; i < 256; ++i) t.value[i] = -1;
  for (int i = 0; i < 26; ++i) {
    t.value['A' + i] = static_cast<int8_t>(i);
    t.value['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t.value['0' + i] = static_cast<int8_t>(52 + i);
  t.value[static_cast<unsigned char>('+')] = 62;
  t.value[static_cast<unsigned char>('/')] = 63;
  if (url) {
    t.value[static_cast<unsigned char>('-')] = 62;
    t.value[static_cast<unsigned char>('_')] = 63;
  }
  return t;
}

constexpr SextetTable kStdTable = MakeTable(false);
constexpr SextetTable kURLTable = MakeTable(true);

}  // namespace

std::string Encode(std::string_view data) { return EncodeWith(data, kStd, true); }

std::string EncodeRawURL(std::string_view data) { return EncodeWith(data, kURL, false); }

std::optional<std::string> Decode(std::string_view text, const DecodeOptions& options) {
  const SextetTable& table = options.url_alphabet ? kURLTable : kStdTable;
  bool skip[256] = {};
  for (char c : options.ignore) skip[static_cast<unsigned char>(c)] = true;
  // An upper bound, cut to the bytes written at the end; the extra three cover a last group that
  // is not whole.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t sextets = 0;
  size_t fill = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Comes before the fill test, so an ignored character may also stand between fill signs.
    if (skip[c]) continue;
    if (c == '=') {
      ++fill;
      continue;
    }
    const int v = table.value[c];
    if (v < 0 || fill > 0) return std::nullopt;
    ++sextets;
    // Old bits run off the top of acc; no more than its low ten are ever read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "Zm9vY===" has five sextets and three fill signs, eight in all, so the count alone would pass
  // it; the limit of two rejects it.
  if (options.padded && ((sextets + fill) % 4 != 0 || fill > 2)) return std::nullopt;
  // "Zh==" leaves four bits, 0001, and is refused; "Zg==" leaves 0000.
  if (options.strict && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace vuvedu::base64
