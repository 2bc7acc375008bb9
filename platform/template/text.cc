/*
 * Walks UTF-8 text one code point at a time and classifies, maps, cuts and quotes what it finds.
 * DecodeRune carries the walk: it reports the length of each code point and the loops advance by
 * it, so an invalid byte costs one step and cannot stall them. ASCII is answered by direct
 * comparison, and other code points go to the C library's wide character tables, to gofmt or to
 * fixed lists. The only shared state is one locale, created on first use.
 */
#include "platform/template/text.h"

#include <locale.h>

#include <algorithm>
#include <cwctype>

#include "util/gofmt/gofmt.h"
#include "util/gofmt/rune.h"

namespace vuvedu::tmpl {

namespace {

// The C library's Unicode character tables (C.UTF-8); ASCII rules where the system has none.
locale_t UTF8Locale() {
  // Initialised once, even with several threads, and kept for the life of the process. It is 0
  // when the system lacks the locale, so each caller tests it before using the tables.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return kLocale;
}

}  // namespace

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  // Reads the byte without a check, so i has to lie inside s.
  auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  auto [r, n] = gofmt::DecodeRune(s.substr(i));
  *len = static_cast<std::size_t>(n);
  // A failed decode becomes U+FFFD. A real U+FFFD in the text is 3 bytes long, so callers
  // recognise an invalid byte by the length 1.
  return r == static_cast<char32_t>(-1) ? 0xFFFD : r;
}

void AppendRune(std::string& out, char32_t r) { gofmt::AppendRune(out, ValidRune(r)); }

char32_t ValidRune(long long v) {
  if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(v);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, len = 0;
  for (std::size_t i = 0; i < s.size(); i += len, ++n) DecodeRune(s, i, &len);
  return n;
}

// Cuts between code points and returns a view into s, so s has to outlive it. For "é!" and n = 1
// the cut falls after byte 2. An n past the end gives all of s.
std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0, len = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k, i += len) DecodeRune(s, i, &len);
  return s.substr(0, i);
}

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t l = UTF8Locale();
  // Digits are taken out because the C library may class digits of other scripts as alphabetic.
  return l != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(r), l) &&
         !IsDigitRune(r);
}

bool IsDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Decimal digits outside ASCII, block by block (each block starts at a digit zero).
  static constexpr char32_t kZeros[] = {0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,  0xA66,  0xAE6,
                                        0xB66,  0xBE6,  0xC66,  0xCE6,  0xD66,  0xDE6,  0xE50,
                                        0xED0,  0xF20,  0x1040, 0x1090, 0x17E0, 0x1810, 0x1946,
                                        0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50,
                                        0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0,
                                        0xFF10};
  for (char32_t z : kZeros)
    if (r >= z && r < z + 10) return true;
  return false;
}

// These letters count as neither upper nor lower case, so both of those tests ask here first.
bool IsTitleRune(char32_t r) {
  return r == 0x01C5 || r == 0x01C8 || r == 0x01CB || r == 0x01F2 ||
         (r >= 0x1F88 && r <= 0x1F8F) || (r >= 0x1F98 && r <= 0x1F9F) ||
         (r >= 0x1FA8 && r <= 0x1FAF) || r == 0x1FBC || r == 0x1FCC || r == 0x1FFC;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  if (IsTitleRune(r)) return false;
  locale_t l = UTF8Locale();
  return l != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(r), l);
}

bool IsLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  if (IsTitleRune(r)) return false;
  locale_t l = UTF8Locale();
  return l != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(r), l);
}

bool IsPunctRune(char32_t r) {
  return r < 0x80 && r > ' ' && r != 0x7F && !IsLetterRune(r) && !IsDigitRune(r);
}

bool IsPrintRune(char32_t r) { return r <= 0x10FFFF && gofmt::IsPrint(r); }

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  locale_t l = UTF8Locale();
  if (l == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  locale_t l = UTF8Locale();
  if (l == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

// All three forms of a digraph lead to its title form, so the result does not depend on the case
// of the input.
char32_t ToTitleRune(char32_t r) {
  // The few letters whose title case is not their upper case (digraphs).
  switch (r) {
    case 0x01C4:
    case 0x01C5:
    case 0x01C6:
      return 0x01C5;
    case 0x01C7:
    case 0x01C8:
    case 0x01C9:
      return 0x01C8;
    case 0x01CA:
    case 0x01CB:
    case 0x01CC:
      return 0x01CB;
    case 0x01F1:
    case 0x01F2:
    case 0x01F3:
      return 0x01F2;
  }
  return ToUpperRune(r);
}

// On plain ASCII input the result of fn is cut to one char, so a new mapping must keep ASCII
// within ASCII. Other input is decoded and encoded again, and may change its length in bytes.
std::string MapRunes(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII maps to ASCII under every mapping here.
    for (char c : s) out += static_cast<char>(fn(static_cast<unsigned char>(c)));
    return out;
  }
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // An invalid byte becomes the replacement character, as the language's mapping does.
      AppendRune(out, 0xFFFD);
      continue;
    }
    AppendRune(out, fn(r));
  }
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string quoted = gofmt::Quote(s);
  std::string out;
  std::size_t len = 0;
  for (std::size_t i = 0; i < quoted.size(); i += len) {
    char32_t r = DecodeRune(quoted, i, &len);
    if (r < 0x80 && len == 1) {
      out += quoted[i];
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  return out;
}

// Refuses what a raw literal cannot hold or would not show: invalid bytes, the back quote, the
// byte order mark, and control characters except the tab. A newline is refused too.
bool CanBackquote(std::string_view s) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < ' ' && r != '\t') return false;
    if (r == 0x7F) return false;
  }
  return true;
}

}  // namespace vuvedu::tmpl
