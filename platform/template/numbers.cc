/*
 * Parses integer and floating-point texts in literal syntax, with base prefixes and underscores,
 * and supplies int64 arithmetic that wraps. Both integer parsers go through ParseUnsignedBase,
 * which takes off the prefix and passes the rest to ReadDigits. That step skips underscores
 * wherever they stand, so the parsers check their placement separately with UnderscoresOK on the
 * full text. ParseFloatText checks the shape itself before strtod computes the value. Bad input is
 * reported in the return value: an unset `ok` or an empty optional.
 */
#include "platform/template/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vuvedu::tmpl {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so the `d >= base` test in ReadDigits rejects the character.
  return 99;
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (b == 'x' || b == 'o' || b == 'b') {
      // Remembered so that a to f count as digits; otherwise the underscore in "0xf_f" would seem
      // to follow a non-digit.
      hex = b == 'x';
      i = 2;
      // The prefix counts as a digit, which makes "0x_1F" valid while "_1" is not.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') ||
                 (hex && std::isxdigit(static_cast<unsigned char>(c)) != 0);
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one, since the character before must be a digit
      // or the prefix.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits of `s` in `base` (2 to 36), with underscores when `underscores`; false on a
// bad digit, sets `overflow` past 64 bits.
bool ReadDigits(std::string_view s, int base, bool underscores, std::uint64_t& out,
                bool& overflow) {
  if (s.empty()) return false;
  out = 0;
  overflow = false;
  bool any = false;
  for (char c : s) {
    if (c == '_' && underscores) continue;
    int d = DigitValue(c);
    if (d >= base) return false;
    any = true;
    // Tested before multiplying, because the product itself would wrap. In base 10,
    // 1844674407370955161 may still take a 5 but not a 6. The loop carries on after an overflow so
    // that a bad digit later still makes the text malformed rather than out of range.
    if (out > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      overflow = true;
    out = out * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // False for a text of underscores alone, which has no digit.
  return any;
}

// Unsigned text in `base` (0: the literal syntax).
bool ParseUnsignedBase(std::string_view s, int base, std::uint64_t& out, bool& overflow) {
  bool underscores = false;
  if (base == 0) {
    base = 10;
    if (!s.empty() && s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" drops to the octal branch,
      // where the x is rejected as a digit.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        // A leading zero means octal: "010" is 8 and "08" is refused.
        base = 8;
        s.remove_prefix(1);
        // The text was just "0". Taking off the zero left nothing, which ReadDigits would call an
        // error.
        if (s.empty()) {
          out = 0;
          overflow = false;
          return true;
        }
      }
    }
    underscores = true;
  }
  return ReadDigits(s, base, underscores, out, overflow);
}

}  // namespace

ParsedInteger ParseInteger(std::string_view s, int base) {
  ParsedInteger r;
  std::string_view orig = s;
  if (s.empty()) return r;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u = 0;
  bool overflow = false;
  if (!ParseUnsignedBase(s, base, u, overflow)) return r;
  // Checks the text as given, since the base prefix affects where underscores may stand. "1__0"
  // gets through ReadDigits as 10 and is refused here.
  if (base == 0 && !UnderscoresOK(orig)) return r;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of 2^63 is valid with a minus sign and out
  // of range without one.
  if (overflow || (!neg && u >= kCutoff) || (neg && u > kCutoff)) {
    r.out_of_range = true;
    // The value is clamped, but `ok` stays false, so a caller that looks only at `ok` treats this
    // as a failure.
    r.value = neg ? INT64_MIN : INT64_MAX;
    return r;
  }
  r.ok = true;
  // Negating as unsigned keeps a magnitude of 2^63 defined: it maps to itself and converts to
  // INT64_MIN.
  r.value = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return r;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  std::uint64_t u = 0;
  bool overflow = false;
  // Any sign is refused, even a plus.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  if (!ParseUnsignedBase(s, 0, u, overflow) || overflow || !UnderscoresOK(s)) return std::nullopt;
  return u;
}

std::optional<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Lowers the case of `a` only, so `b` must be given in lower case.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) return neg ? -INFINITY : INFINITY;
  if (iequals(body, "nan")) return NAN;
  // The shape: mantissa digits with at most one point, then an exponent (required for hex).
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::size_t i = hex ? 2 : 0;
  bool digits = false, point = false, underscores = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if ((c >= '0' && c <= '9') ||
               (hex && std::isxdigit(static_cast<unsigned char>(c)) != 0)) {
      digits = true;
    } else {
      break;
    }
  }
  // ".5" and "5." both pass, but a lone "." has no digit and is refused.
  if (!digits) return std::nullopt;
  if (i < body.size()) {
    char e = static_cast<char>(std::tolower(static_cast<unsigned char>(body[i])));
    // Hex uses p for its exponent because e is a digit there.
    if (e != (hex ? 'p' : 'e')) return std::nullopt;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
      } else if (body[i] >= '0' && body[i] <= '9') {
        exp_digits = true;
      } else {
        return std::nullopt;
      }
    }
    if (!exp_digits) return std::nullopt;
  } else if (hex) {
    // "0x1F" is refused here although ParseInteger accepts it in base 0; "0x1Fp0" gives 31.
    return std::nullopt;
  }
  if (underscores && !UnderscoresOK(s)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean += c;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // mislead the test below.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // Only overflow is refused: "1e999" gives nothing, while "1e-999" underflows and is kept as 0.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::int64_t FloatToInt64(double d) {
  // Casting an out-of-range double to an integer is undefined, so those values are answered first.
  // The condition is negated so that NaN, which fails both comparisons, also gives INT64_MIN.
  // Values in range are cut towards zero, so -2.9 gives -2.
  if (!(d > -9223372036854775808.0 - 1024 && d < 9223372036854775808.0)) return INT64_MIN;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// Signed overflow is undefined, so the sum is done on unsigned values, which wrap: INT64_MAX plus
// 1 gives INT64_MIN.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t WrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The low 64 bits of a product are the same for signed and unsigned operands, so negative factors
// still come out right.
std::int64_t WrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace vuvedu::tmpl
