/*
 * Converts between nanosecond counts and Go's duration text. Formatting peels decimal digits off
 * the magnitude from the low end, writes units and digits backwards and reverses the string once
 * at the end. Parsing reads a sign and then a run of number and unit terms, adding each term to an
 * unsigned total. Both directions work on unsigned magnitudes because the most negative duration
 * has no positive counterpart in 64 signed bits.
 */
#include "util/duration/duration.h"

#include <cstdint>
#include <string>

namespace vuvedu::duration {
namespace {

// Writes the fraction of v / 10^prec in reverse into `out`, trailing zeros (and the point
// itself when the fraction is zero) left out. Returns v / 10^prec.
std::uint64_t AppendFracReversed(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) out += '.';
  return v;
}

void AppendIntReversed(std::string& out, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "3m0s" needs the digit.
  if (v == 0) {
    out += '0';
    return;
  }
  while (v > 0) {
    out += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and the
  // shift would give a bad index.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

errors::Error Invalid(std::string_view orig) {
  return errors::Error("time: invalid duration " + QuoteForError(orig));
}

std::uint64_t UnitOf(std::string_view unit) {
  if (unit == "ns") return 1;
  // Two code points look like the micro sign, U+00B5 and U+03BC, and both are accepted.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000'000;
  if (unit == "s") return 1000'000'000;
  if (unit == "m") return 60ull * 1000'000'000;
  if (unit == "h") return 3600ull * 1000'000'000;
  // Zero marks an unknown unit; ParseDuration tests for it before dividing by the unit.
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Built backwards, then reversed, as the digits come out lowest first.
  std::string out;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic is defined for INT64_MIN too and gives 2^63.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1000'000'000;
  if (u < kSecond) {
    int prec = 0;
    out += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      out += 'n';
    } else if (u < 1000'000) {
      // The precision is the number of decimal digits between a nanosecond and the printed unit:
      // 2200000 ns takes the branch with 6 and becomes "2.2ms".
      prec = 3;
      out += "\xb5\xc2";  // "µ", reversed
    } else {
      prec = 6;
      out += 'm';
    }
    u = AppendFracReversed(out, u, prec);
    AppendIntReversed(out, u);
  } else {
    out += 's';
    u = AppendFracReversed(out, u, 9);
    // For 90 s the remainder 30 is written first, then 90 / 60 = 1 as minutes, giving "1m30s". One
    // hour leaves 60 minutes here, so it prints "0m" before "1h".
    AppendIntReversed(out, u % 60);
    u /= 60;
    if (u > 0) {
      out += 'm';
      AppendIntReversed(out, u % 60);
      u /= 60;
      if (u > 0) {
        out += 'h';
        AppendIntReversed(out, u);
      }
    }
  }
  if (neg) out += '-';
  return std::string(out.rbegin(), out.rend());
}

errors::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are accepted as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return errors::Fail(Invalid(orig));
  // One more than the largest signed value, so that the magnitude of INT64_MIN can still be read;
  // positive results are held to one less at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return errors::Fail(Invalid(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap; the test after it catches
      // the last few values above the limit.
      if (v > (kLimit - 1) / 10) return errors::Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return errors::Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read but ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Surplus digits are consumed without touching f or scale, so f / scale remains the
        // fraction read so far.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return errors::Fail(Invalid(orig));
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    // The unit is everything up to the next digit or point, so a stray byte becomes part of the
    // unit name in the error.
    if (k == 0) {
      return errors::Fail(errors::Error("time: missing unit in duration " + QuoteForError(orig)));
    }
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return errors::Fail(errors::Error("time: unknown unit " + QuoteForError(unit_text) +
                                        " in duration " + QuoteForError(orig)));
    }
    // Dividing the limit avoids overflow in the product: for hours the quotient is 2562047, so
    // "3000000h" fails.
    if (v > kLimit / unit) return errors::Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // The cast truncates: "0.0000000015s" has f = 15 and scale = 10^10, giving 1.5 and then 1
      // ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return errors::Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return errors::Fail(Invalid(orig));
  }
  // The unsigned subtraction lets a total of 2^63 become INT64_MIN without signed overflow.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return errors::Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace vuvedu::duration
