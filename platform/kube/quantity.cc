/*
 * Parses a quantity into a 128-bit whole mantissa, a power of ten and a power of 1024, and writes
 * that number back with the suffix that fits it. The sign is kept apart, so the arithmetic works
 * on non-negative numbers and each growing step can be checked against one limit.
 * CanonicalQuantity does the parsing, the rounding to nano units and the choice of suffix.
 * MilliValue runs its input through it first, then scales the simpler text to thousandths.
 */
#include "platform/kube/quantity.h"

#include <array>
#include <cctype>
#include <limits>
#include <optional>

namespace vuvedu::kube {
namespace {

using Int = __int128;

constexpr char kBadQuantity[] =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

constexpr Int kLimit = (Int(1) << 122);  // leaves room for one more multiplication by 10

// Multiplies v in place and returns true, or returns false and leaves v as it was when the product
// would pass kLimit. Dividing the limit instead of multiplying first means the overflow itself
// never happens. Callers pass a non-negative v and a positive factor.
bool MulCheck(Int& v, Int by) {
  if (v > kLimit / by) return false;
  v *= by;
  return true;
}

// The standard to_string has no overload for 128-bit integers, so the digits are taken from the
// low end and put in front. v must not be negative: the loop would not run and the text would be
// empty.
std::string ToString(Int v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

errors::Result<std::string> CanonicalQuantity(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Int mantissa = 0;
  int exponent = 0;  // value = mantissa * 10^exponent (before the binary factor)
  bool digits = false;
  bool dot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (dot) return errors::Fail(kBadQuantity);
      dot = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    digits = true;
    // Leading zeros leave the mantissa at 0, but those after the dot still move the exponent:
    // "0.05" gives mantissa 5 and exponent -2.
    if (mantissa == 0 && c == '0') {
      if (dot) --exponent;
      continue;
    }
    if (!MulCheck(mantissa, 10)) return errors::Fail("quantity is too large");
    mantissa += c - '0';
    if (dot) --exponent;
  }
  if (!digits) return errors::Fail(kBadQuantity);
  std::string_view suffix = text.substr(i);
  Format format = Format::kDecimalSI;
  int binary_power = 0;  // times 1024^binary_power
  static constexpr std::array<std::pair<std::string_view, int>, 10> kDecimal = {
      {{"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12},
       {"P", 15}, {"E", 18}}};
  static constexpr std::array<std::string_view, 7> kBinary = {"", "Ki", "Mi", "Gi",
                                                               "Ti", "Pi", "Ei"};
  bool known = false;
  for (auto [s, e] : kDecimal) {
    if (suffix == s) {
      exponent += e;
      known = true;
    }
  }
  // Tried before the exponent form, because "Ei" also starts with an E and would be refused there
  // for its missing digits. Index 0 is skipped so that the index equals the power of 1024.
  for (int k = 1; !known && k < static_cast<int>(kBinary.size()); ++k) {
    if (suffix == kBinary[k]) {
      format = Format::kBinarySI;
      binary_power = k;
      known = true;
    }
  }
  if (!known && suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    size_t j = 1;
    bool neg_exp = false;
    if (suffix[j] == '+' || suffix[j] == '-') neg_exp = suffix[j++] == '-';
    // An exponent needs one to four digits, which also keeps e far from overflowing an int.
    if (j == suffix.size() || suffix.size() - j > 4) return errors::Fail(kBadQuantity);
    int e = 0;
    for (; j < suffix.size(); ++j) {
      if (!std::isdigit(static_cast<unsigned char>(suffix[j]))) return errors::Fail(kBadQuantity);
      e = e * 10 + (suffix[j] - '0');
    }
    exponent += neg_exp ? -e : e;
    format = Format::kDecimalExponent;
    known = true;
  }
  if (!known) return errors::Fail(kBadQuantity);
  // Zero loses its sign and suffix here, and has to leave before the loop that strips trailing
  // zeros, which would not end for it.
  if (mantissa == 0) return std::string("0");

  for (int k = 0; k < binary_power; ++k) {
    if (!MulCheck(mantissa, 1024)) return errors::Fail("quantity is too large");
  }
  // For "1.5Gi" the mantissa is now 15 * 1024^3 = 16106127360 with exponent -1. Stripping the zero
  // gives 1610612736 and exponent 0, which shows that it is a whole number of bytes.
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  // Nothing finer than nano units: round up, away from zero.
  if (exponent < -9) {
    Int div = 1;
    for (int k = exponent; k < -9; ++k) {
      // A divisor past the limit is larger than the mantissa, so the quotient rounds up to 1 and
      // the exact power is not needed.
      if (!MulCheck(div, 10)) {
        div = 0;
        break;
      }
    }
    mantissa = div == 0 ? 1 : (mantissa + div - 1) / div;
    exponent = -9;
  }
  const std::string sign = negative ? "-" : "";

  if (format == Format::kBinarySI && exponent >= 0) {
    Int value = mantissa;
    for (int k = 0; k < exponent; ++k) {
      if (!MulCheck(value, 10)) return errors::Fail("quantity is too large");
    }
    int k = 0;
    // Divides while nothing is lost: 1610612736 becomes 1572864, then 1536, which 1024 does not
    // divide, so the result is "1536Mi".
    while (k + 1 < static_cast<int>(kBinary.size()) && value % 1024 == 0) {
      value /= 1024;
      ++k;
    }
    return sign + ToString(value) + std::string(kBinary[k]);
  }
  // The largest multiple of three at or below the exponent, within the suffixes.
  int e3 = exponent >= 0 ? exponent / 3 * 3 : -((-exponent + 2) / 3 * 3);
  // "1.5" arrives as 15 with exponent -1, so e3 is -3 and the loop below scales 15 to 1500, giving
  // "1500m". Above E there is no suffix, so the rest goes into the digits.
  if (e3 > 18) e3 = 18;
  for (int k = e3; k < exponent; ++k) {
    if (!MulCheck(mantissa, 10)) return errors::Fail("quantity is too large");
  }
  std::string out = sign + ToString(mantissa);
  if (format == Format::kDecimalExponent) {
    if (e3 != 0) out += "e" + std::to_string(e3);
    return out;
  }
  for (auto [s, e] : kDecimal) {
    if (e == e3) out += s;
  }
  return out;
}

errors::Result<int64_t> MilliValue(std::string_view text) {
  // The canonical text is a signed whole number followed by one suffix, which is easier to
  // scale than the many spellings the input may use.
  auto canonical = CanonicalQuantity(text);
  if (!canonical) return std::unexpected(canonical.error());
  std::string_view c = *canonical;
  bool negative = !c.empty() && c[0] == '-';
  if (negative) c.remove_prefix(1);
  size_t i = 0;
  Int value = 0;
  for (; i < c.size() && std::isdigit(static_cast<unsigned char>(c[i])); ++i) {
    value = value * 10 + (c[i] - '0');
  }
  std::string_view suffix = c.substr(i);
  int exponent = 3;  // thousandths
  int binary_power = 0;
  static constexpr std::array<std::pair<std::string_view, int>, 9> kDecimalMilli = {
      {{"n", -9}, {"u", -6}, {"m", -3}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15},
       {"E", 18}}};
  static constexpr std::array<std::string_view, 6> kBinaryMilli = {"Ki", "Mi", "Gi",
                                                                    "Ti", "Pi", "Ei"};
  // A lone "E" and "Ei" are suffixes, so neither may be read as the start of an exponent.
  if (suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E') && suffix[1] != 'i') {
    int e = 0;
    bool neg_exp = false;
    size_t j = 1;
    if (j < suffix.size() && (suffix[j] == '+' || suffix[j] == '-')) neg_exp = suffix[j++] == '-';
    for (; j < suffix.size(); ++j) e = e * 10 + (suffix[j] - '0');
    exponent += neg_exp ? -e : e;
  } else {
    for (auto [s, e] : kDecimalMilli) {
      if (suffix == s) exponent += e;
    }
    for (size_t k = 0; k < kBinaryMilli.size(); ++k) {
      if (suffix == kBinaryMilli[k]) binary_power = static_cast<int>(k) + 1;
    }
  }
  constexpr Int kMax = std::numeric_limits<int64_t>::max();
  bool overflow = false;
  for (int k = 0; k < binary_power && !overflow; ++k) overflow = !MulCheck(value, 1024);
  for (int k = 0; k < exponent && !overflow; ++k) overflow = !MulCheck(value, 10);
  // "1500u" has exponent 3 - 6 = -3, so 1500 is divided by 1000 and rounds up to 2. For "-1500u"
  // plain truncation gives 1, hence -1, which is also upwards.
  if (!overflow && exponent < 0) {
    Int div = 1;
    for (int k = exponent; k < 0; ++k) div *= 10;
    // Round up: towards positive infinity.
    value = negative ? value / div : (value + div - 1) / div;
  }
  // A value of exactly -2^63 also lands here and still gets the right result. Input that
  // CanonicalQuantity finds too large has already failed above and is not clamped.
  if (overflow || value > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(negative ? -value : value);
}

}  // namespace vuvedu::kube
