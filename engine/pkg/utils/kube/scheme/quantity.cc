/*
 * Parses a quantity such as "1.5Gi" and returns its canonical text, or an error when it is
 * malformed or too large. The sign is set aside, the digits become an integer mantissa, and the
 * suffix selects powers of 10 or 1024 plus an output format. The magnitude is then held as a whole
 * number of 10^-9 units, from which CanonicalDigits picks the largest fitting suffix. Input whose
 * number and suffix are already canonical is returned with its own spelling.
 */
#include "engine/pkg/utils/kube/scheme/quantity.h"

#include <array>
#include <cctype>
#include <utility>

namespace vuvedu::engine::scheme {

namespace {

using Int = __int128;

constexpr std::string_view kFormatError =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

// Set by the input's suffix and carried to the output; a plain number counts as kDecimalSI.
enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

// Takes magnitudes only: a negative value would skip the loop and give an empty text, so callers
// add the sign themselves.
std::string ToText(Int v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Does not check for overflow; callers must bound n. 10^38 is the largest power of ten that fits
// in Int.
Int Pow(Int base, int n) {
  Int r = 1;
  while (n-- > 0) r *= base;
  return r;
}

// Powers of 1024, in ascending order without gaps, because the code below indexes this table with
// the power minus one.
constexpr std::array<std::pair<std::string_view, int>, 6> kBinary = {
    {{"Ki", 1}, {"Mi", 2}, {"Gi", 3}, {"Ti", 4}, {"Pi", 5}, {"Ei", 6}}};
// Powers of ten; the empty name lets a number without a suffix match like the others.
constexpr std::array<std::pair<std::string_view, int>, 10> kDecimal = {{{"n", -9},
                                                                        {"u", -6},
                                                                        {"m", -3},
                                                                        {"", 0},
                                                                        {"k", 3},
                                                                        {"M", 6},
                                                                        {"G", 9},
                                                                        {"T", 12},
                                                                        {"P", 15},
                                                                        {"E", 18}}};

// The canonical text of a non-zero amount of `nano` (units of 10^-9), without its sign.
std::string CanonicalDigits(Int nano, Format format, Int kOne);

}  // namespace

errors::Result<std::string> CanonicalQuantity(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The number: digits with at most one point.
  std::string digits;
  int fraction_digits = 0;
  bool point = false;
  size_t i = 0;
  for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (point) return errors::Fail("{}", kFormatError);
      point = true;
      continue;
    }
    // The point is dropped and only its position counted: "1.5" gives digits "15" and
    // fraction_digits 1.
    digits.push_back(s[i]);
    if (point) ++fraction_digits;
  }
  if (digits.empty()) return errors::Fail("{}", kFormatError);
  std::string_view suffix = s.substr(i);
  Format format = Format::kDecimalSI;
  int exp10 = 0;  // value = number * 10^exp10 * 1024^exp2
  int exp2 = 0;
  bool matched = false;
  for (const auto& [name, n] : kBinary) {
    if (suffix == name) {
      format = Format::kBinarySI;
      exp2 = n;
      matched = true;
    }
  }
  for (const auto& [name, n] : kDecimal) {
    if (!matched && suffix == name) {
      exp10 = n;
      matched = true;
    }
  }
  // Tried after the tables, so "1E" means 10^18 while "1E3" is an exponent, 10^3.
  if (!matched && (suffix.starts_with('e') || suffix.starts_with('E'))) {
    std::string_view e = suffix.substr(1);
    bool neg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      neg = e[0] == '-';
      e.remove_prefix(1);
    }
    // At most three digits, leading zeros included, which keeps n within 999.
    if (e.empty() || e.size() > 3) return errors::Fail("{}", kFormatError);
    int n = 0;
    for (char c : e) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return errors::Fail("{}", kFormatError);
      n = n * 10 + (c - '0');
    }
    exp10 = neg ? -n : n;
    format = Format::kDecimalExponent;
    matched = true;
  }
  if (!matched) return errors::Fail("unable to parse quantity's suffix");

  // The value in units of 10^-9, rounded up.
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  // Leading zeros are already gone, but fraction digits count towards the limit.
  if (digits.size() > 30) return errors::Fail("quantity too large: {}", text);
  Int mantissa = 0;
  for (char c : digits) mantissa = mantissa * 10 + (c - '0');
  mantissa *= Pow(1024, exp2);
  // For "1.5Gi" the mantissa is 15 * 1024^3 and the scale 0 - 1 + 9 = 8.
  int scale = exp10 - fraction_digits + 9;  // nano = mantissa * 10^scale
  Int nano;
  if (scale >= 0) {
    // The scale is tested first so that Pow(10, scale) cannot overflow; dividing the limit avoids
    // forming the oversized product.
    if (scale > 38 || mantissa > Pow(10, 38) / Pow(10, scale)) {
      return errors::Fail("quantity too large: {}", text);
    }
    nano = mantissa * Pow(10, scale);
  } else {
    // Zero marks a divisor too large to compute; a non-zero mantissa then rounds up to one unit.
    Int div = -scale > 36 ? 0 : Pow(10, -scale);
    // Rounds the magnitude up, so negative amounts move away from zero: "0.1n" gives (1 + 9) / 10
    // = 1, written "1n".
    nano = div == 0 ? (mantissa > 0 ? 1 : 0) : (mantissa + div - 1) / div;
  }
  // Zero loses its sign and suffix: "-0Ki" becomes "0".
  if (nano == 0) return std::string("0");
  std::string sign = negative ? "-" : "";
  const Int kOne = Pow(10, 9);
  // Binary amounts are held in 64 bits: past that they saturate.
  if (format == Format::kBinarySI && nano / kOne >= (Int(1) << 63)) {
    // Reached from "8Ei" upwards, as 8 * 1024^6 is 2^63.
    return sign + "9223372036854775807";
  }
  std::string canonical = sign + CanonicalDigits(nano, format, kOne);
  // A whole number that is already written with the canonical mantissa and suffix keeps its
  // own spelling ("+1", "1E3", "05"): only the number and suffix are canonicalised.
  if (fraction_digits == 0) {
    Int whole = 0;
    for (char c : digits) whole = whole * 10 + (c - '0');
    std::string spelled = sign + ToText(whole);
    if (format == Format::kBinarySI) {
      spelled += std::string(kBinary[static_cast<size_t>(exp2 - 1)].first);
    } else if (format == Format::kDecimalExponent) {
      if (exp10 != 0) spelled += "e" + std::to_string(exp10);
    } else {
      for (const auto& [name, n] : kDecimal) {
        if (n == exp10) spelled += std::string(name);
      }
    }
    // "1E3" is spelled "1e3" here, equals the canonical text and comes back unchanged; "1000m"
    // differs from its canonical "1" and is rewritten.
    if (spelled == canonical) return std::string(text);
  }
  return canonical;
}

namespace {

std::string CanonicalDigits(Int nano, Format format, Int kOne) {
  // Only whole amounts can take a binary suffix; "0.0001Ki" is 0.1024 and goes on to the decimal
  // form as "102400u".
  if (format == Format::kBinarySI && nano % kOne == 0) {
    Int whole = nano / kOne;
    int k = 0;
    // Divides only while nothing is lost: 1610612736 becomes 1536 after two steps, giving "1536Mi"
    // rather than "1.5Gi".
    while (k < 6 && whole % 1024 == 0 && whole >= 1024) {
      whole /= 1024;
      ++k;
    }
    if (k > 0) return ToText(whole) + std::string(kBinary[k - 1].first);
    // Below 1Ki and not a multiple of it: the decimal form.
  }
  // Climbs in steps of three while the amount stays a whole multiple, stopping at 18, so 10^21 is
  // written "1000E".
  int e = -9;
  while (e < 18 && nano % Pow(10, e + 9 + 3) == 0) e += 3;
  Int m = nano / Pow(10, e + 9);
  if (format == Format::kDecimalExponent) {
    // The exponent is a multiple of three: "1e4" becomes "10e3".
    return ToText(m) + (e == 0 ? std::string() : "e" + std::to_string(e));
  }
  for (const auto& [name, n] : kDecimal) {
    if (n == e) return ToText(m) + std::string(name);
  }
  return ToText(m);
}

}  // namespace

}  // namespace vuvedu::engine::scheme
