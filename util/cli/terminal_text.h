// Text from outside the program (a server's answer, a token's claims) made safe to print on a
// terminal.
#pragma once

#include <string>
#include <string_view>

namespace vuvedu::cli {

// `text` without the characters a terminal acts on instead of showing them: the C0 controls
// (escape, bell, carriage return, newline, tab and the rest), DEL, and the C1 controls
// (U+0080 to U+009F) in their UTF-8 form. Everything else, other UTF-8 included, stays.
inline std::string StripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace vuvedu::cli
