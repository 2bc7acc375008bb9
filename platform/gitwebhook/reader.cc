/*
 * Scans JSON text with one cursor, p_, that moves forward to end_ and steps back only to reread an
 * escape after an unpaired surrogate. The typed readers share one pattern: BeginValue skips blanks
 * and guarantees a character to look at, TakeNull leaves the field alone on null, and a scan
 * function checks the grammar and advances. Skip recurses through Object and Array, so ignored
 * values pass the same checks as kept ones. A false result is final: cursor, depth and output may
 * be left halfway, so the reader must not be used again.
 */
#include "platform/gitwebhook/reader.h"

#include <charconv>
#include <cstring>

namespace vuvedu::platform::gitwebhook::internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each continuation byte carries six bits under the prefix 0x80. For U+00E9, 0xE9 >> 6 is 3 and
// the low six bits are 0x29, giving C3 A9. Callers must replace lone surrogates first, since this
// would encode them as they are.
void AppendUTF8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

// Reads *p_ without a bounds check, so BeginValue must have succeeded first. A misspelling such as
// "nul" returns false with the cursor unmoved, and the caller's own type check then fails on the
// 'n'.
bool Reader::TakeNull() {
  if (*p_ != 'n') return false;
  return ScanLiteral("null");
}

// False means either another value or the end of the text; only blanks have been passed, so the
// caller can still read the value.
bool Reader::Null() {
  if (!BeginValue()) return false;
  return *p_ == 'n' && ScanLiteral("null");
}

// Compares only the word's own length: "nullx" passes here, and the leftover x fails where a
// comma, a closing bracket or the end is expected.
bool Reader::ScanLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool Reader::ScanString(std::string* out) {
  if (p_ >= end_ || *p_ != '"') return false;
  ++p_;
  const char* start = p_;
  // The common case: no escapes.
  while (p_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (out != nullptr) out->assign(start, p_ - start);
      ++p_;
      return true;
    }
    // The cursor stays on the backslash, so the second loop handles this escape, and start to p_
    // is the plain prefix copied below.
    if (c == '\\') break;
    if (c < 0x20) return false;
    ++p_;
  }
  if (p_ >= end_) return false;
  // With escapes, the text is built only for a caller that wants it.
  std::string* dst = out;
  if (dst != nullptr) dst->assign(start, p_ - start);
  while (p_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      if (dst != nullptr) dst->push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    // The text may end right after a backslash, so the bound is checked before the escape letter
    // is read.
    if (++p_ >= end_) return false;
    char unescaped = 0;
    switch (*p_++) {
      case '"':
        unescaped = '"';
        break;
      case '\\':
        unescaped = '\\';
        break;
      case '/':
        unescaped = '/';
        break;
      case 'b':
        unescaped = '\b';
        break;
      case 'f':
        unescaped = '\f';
        break;
      case 'n':
        unescaped = '\n';
        break;
      case 'r':
        unescaped = '\r';
        break;
      case 't':
        unescaped = '\t';
        break;
      case 'u': {
        auto hex4 = [&](std::uint32_t* v) {
          if (end_ - p_ < 4) return false;
          *v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = HexDigit(p_[i]);
            if (h < 0) return false;
            *v = (*v << 4) | static_cast<std::uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with the low one that follows; alone it is replaced.
          std::uint32_t low = 0;
          const char* save = p_;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            if (!hex4(&low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              cp = kReplacement;
              p_ = save;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        if (dst != nullptr) AppendUTF8(dst, cp);
        // The code point is already appended; falling through would also push the zero still in
        // unescaped.
        continue;
      }
      default:
        return false;
    }
    if (dst != nullptr) dst->push_back(unescaped);
  }
  return false;
}

// The key is a view of key_buffer_, which the next nested object overwrites, so a callback must
// compare it before reading the value. On success the cursor is just past the colon.
bool Reader::ReadKey(std::string_view* key) {
  if (!ScanString(&key_buffer_)) return false;
  *key = key_buffer_;
  SkipBlank();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

bool Reader::ScanNumber(std::string_view* text) {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return false;
  // A leading zero ends the integer part, so "01" stops after the 0 and the caller fails on the 1
  // where it expects a separator.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  *text = std::string_view(start, p_ - start);
  return true;
}

bool Reader::String(std::string* out) {
  if (!BeginValue()) return false;
  if (TakeNull()) return true;
  return ScanString(out);
}

bool Reader::StringList(std::vector<std::string>* out) {
  if (!BeginValue()) return false;
  if (TakeNull()) return true;
  // Cleared only after the null check, so null keeps the old list while a repeated list replaces
  // it. A null element becomes an empty string.
  out->clear();
  return Array([&] { return String(&out->emplace_back()); });
}

bool Reader::Bool(bool* out) {
  if (!BeginValue()) return false;
  if (TakeNull()) return true;
  if (*p_ == 't' && ScanLiteral("true")) {
    *out = true;
    return true;
  }
  if (*p_ == 'f' && ScanLiteral("false")) {
    *out = false;
    return true;
  }
  return false;
}

bool Reader::Int(std::int64_t* out) {
  if (!BeginValue()) return false;
  if (TakeNull()) return true;
  std::string_view text;
  if (!ScanNumber(&text)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars stops at the first character it can't use, so the end must match too: "1.5" stops
  // at the dot and "1e3" at the e, and both fail. The field may already hold the 1 by then.
  return ec == std::errc() && end == text.data() + text.size();
}

bool Reader::Skip() {
  if (!BeginValue()) return false;
  switch (*p_) {
    case '{':
      // Nested values return here through Object and Array, whose depth count is what bounds the
      // recursion.
      return Object([this](std::string_view) { return Skip(); });
    case '[':
      return Array([this] { return Skip(); });
    case '"':
      return ScanString(nullptr);
    case 't':
      return ScanLiteral("true");
    case 'f':
      return ScanLiteral("false");
    case 'n':
      return ScanLiteral("null");
    default: {
      std::string_view text;
      return ScanNumber(&text);
    }
  }
}

bool Reader::Raw(std::string_view* out) {
  if (!BeginValue()) return false;
  // Taken after BeginValue, so leading blanks are left out. The view points into the text given to
  // the constructor and lasts only as long as that text.
  const char* start = p_;
  if (!Skip()) return false;
  *out = std::string_view(start, p_ - start);
  return true;
}

// Object returns at its closing brace, so without this call {"s": "a"}{} would read as a success.
bool Reader::End() {
  SkipBlank();
  return p_ == end_;
}

}  // namespace vuvedu::platform::gitwebhook::internal
