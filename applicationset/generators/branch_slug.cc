/*
 * Turns a branch name into a slug in passes over the text. The first decodes UTF-8 and swaps a few
 * characters for "-" or words, the second maps the remaining non-ASCII letters through fixed
 * tables, and the third lowercases and merges separators, after which the ends are trimmed and the
 * length is cut. The order matters: the tables yield capitals and signs that only the later pass
 * brings into the slug's alphabet. Nothing fails; input without usable characters gives an empty
 * slug.
 */
#include "applicationset/generators/branch_slug.h"

#include <array>
#include <cstdint>

namespace vuvedu::applicationset::generators {
namespace {

// U+00C0 to U+00FF.
constexpr std::array<std::string_view, 64> kLatin1 = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "Th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y"};

// U+0100 to U+017F.
constexpr std::array<std::string_view, 128> kLatinExtendedA = {
    "A", "a", "A",  "a",  "A", "a", "C", "c", "C", "c",  "C",  "c",  "C", "c", "D", "d",
    "D", "d", "E",  "e",  "E", "e", "E", "e", "E", "e",  "E",  "e",  "G", "g", "G", "g",
    "G", "g", "G",  "g",  "H", "h", "H", "h", "I", "i",  "I",  "i",  "I", "i", "I", "i",
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L",  "l",  "L",  "l", "L", "l", "L",
    "l", "L", "l",  "N",  "n", "N", "n", "N", "n", "'n", "NG", "ng", "O", "o", "O", "o",
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r",  "S",  "s",  "S", "s", "S", "s",
    "S", "s", "T",  "t",  "T", "t", "T", "t", "U", "u",  "U",  "u",  "U", "u", "U", "u",
    "U", "u", "U",  "u",  "W", "w", "Y", "y", "Y", "Z",  "z",  "Z",  "z", "Z", "z", "s"};

// U+0386 to U+03CE ("" where the block has no letter).
constexpr std::array<std::string_view, 73> kGreek = {
    "A", "",  "E", "E", "I", "",  "O",  "",   "U",  "O", "i",                        // 0386-0390
    "A", "B", "G", "D", "E", "Z", "E",  "Th", "I",  "K", "L", "M", "N", "Ks", "O",   // 0391-039F
    "P", "R", "",  "S", "T", "U", "Ph", "Kh", "Ps", "O", "I", "U",                   // 03A0-03AB
    "a", "e", "e", "i", "u",                                                         // 03AC-03B0
    "a", "b", "g", "d", "e", "z", "e",  "th", "i",  "k", "l", "m", "n", "x",  "o",   // 03B1-03BF
    "p", "r", "s", "s", "t", "u", "ph", "kh", "ps", "o", "i", "u", "o", "u",  "o"};  // 03C0-03CE

// U+0400 to U+045F.
constexpr std::array<std::string_view, 96> kCyrillic = {
    "E", "E", "D", "G", "Ie", "Dz", "I",  "Yi", "J",  "Lj",   "Nj", "C", "K", "I", "U",  "Dzh",
    "A", "B", "V", "G", "D",  "E",  "Zh", "Z",  "I",  "I",    "K",  "L", "M", "N", "O",  "P",
    "R", "S", "T", "U", "F",  "Kh", "Ts", "Ch", "Sh", "Shch", "",   "Y", "",  "E", "Iu", "Ia",
    "a", "b", "v", "g", "d",  "e",  "zh", "z",  "i",  "i",    "k",  "l", "m", "n", "o",  "p",
    "r", "s", "t", "u", "f",  "kh", "ts", "ch", "sh", "shch", "",   "y", "",  "e", "iu", "ia",
    "e", "e", "d", "g", "ie", "dz", "i",  "yi", "j",  "lj",   "nj", "c", "k", "i", "u",  "dzh"};

// Each range check also keeps the index inside its table: Greek has 0x3CE - 0x386 + 1 = 73
// entries. U+0451 reads entry 0x51 of the Cyrillic table, "e". The views point at string literals,
// so they stay valid.
std::string_view Transliterate(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) return kLatin1[c - 0xC0];
  if (c >= 0x100 && c <= 0x17F) return kLatinExtendedA[c - 0x100];
  if (c >= 0x386 && c <= 0x3CE) return kGreek[c - 0x386];
  if (c >= 0x400 && c <= 0x45F) return kCyrillic[c - 0x400];
  return "";
}

// The code point at `text[pos]` and its length in bytes; length 1 and U+FFFD for a byte that
// starts no valid sequence.
std::pair<char32_t, std::size_t> Decode(std::string_view text, std::size_t pos) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead < 0x80) return {lead, 1};
  // Rejects stray continuation bytes, the leads 0xC0 and 0xC1 that could only encode ASCII the
  // long way, leads past U+10FFFF, and a sequence cut off by the end of the text, which the loop
  // below would otherwise read past.
  if (lead < 0xC2 || lead > 0xF4 || pos + length > text.size()) return {0xFFFD, 1};
  // Keeps the lead's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. For the bytes C3 A9, 0xC3 &
  // 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9.
  char32_t c = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    // Reports length 1 so that the next byte is decoded afresh; an ASCII letter after a broken
    // lead is not lost.
    if ((byte(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  return {c, length};
}

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TransliterateToASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, length] = Decode(text, pos);
    pos += length;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // U+FFFD lies in none of the tables, so invalid bytes add nothing here.
      out += Transliterate(c);
    }
  }
  return out;
}

std::string BranchSlug(std::string_view branch) {
  // Substitutions before the table: "_" as "-", words for "&" and "@", quotes dropped, the
  // figure, en, em dashes and the horizontal bar as "-".
  std::string substituted;
  const std::string_view trimmed = TrimSpace(branch);
  substituted.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    // This has to come before the tables: they do not know the dashes, so "a–b" would end up as
    // "ab" instead of "a-b".
    auto [c, length] = Decode(trimmed, pos);
    const std::string_view raw = trimmed.substr(pos, length);
    pos += length;
    switch (c) {
      case '_':
        substituted += '-';
        break;
      case '&':
        substituted += "and";
        break;
      case '@':
        substituted += "at";
        break;
      // Dropped and not made a separator, so "don't" gives "dont".
      case '"':
      case '\'':
      case 0x2019:
        break;
      case 0x2012:
      case 0x2013:
      case 0x2014:
      case 0x2015:
        substituted += '-';
        break;
      default:
        // Copies the original bytes, invalid ones included; the transliteration below drops those.
        substituted += raw;
    }
  }
  std::string ascii = TransliterateToASCII(substituted);

  std::string slug;
  slug.reserve(ascii.size());
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Table output is filtered as well: "÷" maps to "/" and so ends up as "-".
    if (!keep) c = '-';
    // Runs collapse to one dash: "a / b" would be "a---b" and becomes "a-b".
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug.push_back(c);
  }
  std::size_t begin = slug.find_first_not_of("-_");
  // Nothing but separators, such as "///", leaves no slug at all.
  if (begin == std::string::npos) return "";
  std::size_t end = slug.find_last_not_of("-_");
  slug = slug.substr(begin, end - begin + 1);

  if (slug.size() > kBranchSlugMaxLength) {
    // The search may start at index 50 itself, so a word that ends exactly at 50 characters is
    // kept whole. Without a dash the text is cut hard at 50. After the trimming no dash is at
    // index 0, and runs are single, so the result is neither empty nor ends in "-".
    const std::size_t dash = slug.rfind('-', kBranchSlugMaxLength);
    slug.resize(dash == std::string::npos ? kBranchSlugMaxLength : dash);
  }
  return slug;
}

}  // namespace vuvedu::applicationset::generators
