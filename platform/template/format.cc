/*
 * Turns template values into text under printf-style directives, following the layout rules of
 * Go's fmt and strconv. Printf parses a directive into the flags f, picks an operand and hands it
 * to PrintArg, which settles nil, %T and %p before PrintValue dispatches on the value's type and
 * recurses into containers. The formatters for single values read f and write through Pad, so f
 * must be reset before each operand, and code that changes it midway puts it back. The functions
 * at the end wrap a fresh Printer or go straight to the float helpers that the printer also uses.
 */
#include "platform/template/format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/template/text.h"
#include "platform/template/times.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace {

// For the v verb Printf moves sharp and plus to sharp_v and plus_v, so that nested values read
// them as a choice of layout and not as number flags.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;  // %+v and %#v
  // -1 stands for "not given", which differs from 0: a precision of 0 cuts a string to nothing, a
  // missing one leaves it whole.
  int wid = -1, prec = -1;
};

// The shortest decimal digits of `d` (> 0, finite) and its decimal exponent: d = 0.DIGITS * 10^dp.
void ShortestDigits(double d, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.' && c != '-') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent in the text counts from behind the first digit, dp from in front of it, hence the
  // + 1: 1500 is "1.5e+03", which gives the digits "15" and dp 4.
  dp = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
}

// A sign is written for positive exponents and zero too, and short ones are filled with zeros: 6
// with two digits gives "+06", -7 with one gives "-7".
std::string ExpText(int exp, int min_digits) {
  std::string out = exp < 0 ? "-" : "+";
  std::string n = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(n.size()) < min_digits) n.insert(0, min_digits - n.size(), '0');
  return out + n;
}

// strconv's 'g' with the shortest digits; `eprec` is the exponent from which the exponent
// form is used, `min_exp_digits` the exponent's least number of digits.
std::string ShortestG(double d, int eprec, int min_exp_digits, int low = -4) {
  // Zero has no first significant digit for the steps below, so it is answered here; the sign bit
  // tells -0 from 0, which a comparison cannot.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string sign = d < 0 ? "-" : "";
  std::string digits;
  int dp = 0;
  ShortestDigits(std::fabs(d), digits, dp);
  int exp = dp - 1;
  // With eprec 6, 1e5 (exp 5) is written "100000" and 1e6 "1e+06"; with low -4, 0.0001 stays plain
  // and 0.00001 becomes "1e-05".
  if (exp < low || exp >= eprec) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + ExpText(exp, min_exp_digits);
  }
  // When dp is not positive, -dp is the number of zeros behind the point: 0.0015 has the digits
  // "15" and dp -2, so "0." is followed by "00" and "15".
  if (dp <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  // The digits end at or before the point, and zeros fill the places up to it: "15" with dp 4
  // gives "1500".
  if (static_cast<std::size_t>(dp) >= digits.size())
    return sign + digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
  return sign + digits.substr(0, dp) + "." + digits.substr(dp);
}

// FloatText returns these texts as they are; FmtFloat strips the sign and works it out again from
// the flags.
std::string Special(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// strconv.FormatFloat for the verbs e, E, f, F, g, G, b, x, X with precision `prec` (-1: the
// shortest that reads back).
std::string FormatFloatVerb(double d, char verb, int prec, bool sharp = false) {
  if (!std::isfinite(d)) return Special(d);
  char buf[512];
  switch (verb) {
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      if (prec < 0) {
        // Shortest digits in the requested layout.
        if (verb == 'f' || verb == 'F') {
          std::string digits;
          int dp = 0;
          if (d == 0) return std::signbit(d) ? "-0" : "0";
          ShortestDigits(std::fabs(d), digits, dp);
          int decimals = std::max(0, static_cast<int>(digits.size()) - dp);
          std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
          return buf;
        }
        std::string digits;
        int dp = 0;
        if (d == 0) return std::string(std::signbit(d) ? "-" : "") + "0" + verb + "+00";
        ShortestDigits(std::fabs(d), digits, dp);
        std::string out = d < 0 ? "-" : "";
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + verb + ExpText(dp - 1, 2);
      }
      // With '#', C keeps the decimal point even when no digit follows it.
      std::string f = sharp ? "%#.*" : "%.*";
      // In C the two verbs differ only for infinity and NaN, which have returned already, so one
      // conversion serves both.
      f += verb == 'F' ? 'f' : verb;
      std::snprintf(buf, sizeof buf, f.c_str(), std::min(prec, 400), d);
      return buf;
    }
    case 'g':
    case 'G': {
      std::string out;
      // With '#' the trailing zeros must stay, which the shortest form cannot give, so a missing
      // precision becomes 6 and C's %#g does the work.
      if (prec < 0 && !sharp) {
        out = ShortestG(d, 6, 2);
      } else {
        const char* f = sharp ? "%#.*g" : "%.*g";
        std::snprintf(buf, sizeof buf, f, std::min(prec < 0 ? 6 : prec, 400), d);
        out = buf;
      }
      // Both ways above write a small 'e'. A finite number in this form holds no other letter, so
      // replacing it touches the exponent mark alone.
      if (verb == 'G')
        for (auto& c : out)
          if (c == 'e') c = 'E';
      return out;
    }
    case 'x':
    case 'X': {
      if (prec < 0) {
        // Without a precision C prints as many hexadecimal digits as the exact value needs.
        std::snprintf(buf, sizeof buf, "%a", d);
      } else {
        std::snprintf(buf, sizeof buf, "%.*a", std::min(prec, 400), d);
      }
      std::string out = buf;
      if (auto p = out.find('p'); p != std::string::npos) {
        int exp = std::atoi(out.c_str() + p + 1);
        // A mantissa rounded up to 2 is written as 1 with the next exponent.
        std::size_t lead = out.find('x') + 1;
        if (out[lead] == '2') {
          out[lead] = '1';
          // The higher exponent makes up for the halved lead digit: 0x2p+0 becomes 0x1p+01, the
          // same value.
          ++exp;
        }
        // Go writes the binary exponent with at least two digits.
        std::string tail = "p" + ExpText(exp, 2);
        // The exponent is cut off here and joined again last, so that the zeros added for '#' land
        // at the end of the mantissa.
        out.resize(p);
        if (sharp) {
          // A decimal point always, and zeros up to `prec` (6 when none is given) digits,
          // counted from the first character after the sign that is not "0".
          int digits = prec < 0 ? 6 : prec;
          bool counting = false;
          for (std::size_t i = out[0] == '-' ? 1 : 0; i < out.size(); ++i) {
            if (out[i] == '.') continue;
            counting = counting || out[i] != '0';
            if (counting) --digits;
          }
          if (out.find('.') == std::string::npos) out += '.';
          // For 1.5 the mantissa is "0x1.8". The leading 0 and the point are not counted, but x, 1
          // and 8 are, so 3 of the 6 digits remain and the result is "0x1.8000p+00".
          if (digits > 0) out.append(static_cast<std::size_t>(digits), '0');
        }
        out += tail;
      }
      if (verb == 'X')
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
    case 'b': {
      // The stored mantissa and exponent: 0 is 0p-1074, subnormals keep their own mantissa.
      auto bits = std::bit_cast<std::uint64_t>(d);
      std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      // A stored exponent of 0 marks zero and the subnormals, which have no implied leading bit
      // and share the scale of exponent 1. Other numbers get that bit added at place 52.
      if (exp == 0) {
        exp = 1;
      } else {
        mant |= std::uint64_t{1} << 52;
      }
      // 1075 is the bias 1023 plus the 52 fraction bits, since the mantissa is printed as a whole
      // number: 1.0 has the stored exponent 1023 and prints as 4503599627370496p-52.
      return std::string(bits >> 63 ? "-" : "") + std::to_string(mant) + "p" +
             ExpText(exp - 1075, 1);
    }
  }
  return ShortestG(d, 6, 2);
}

// One Printer collects one result. The methods append to out and do not take text back, while f
// and directive belong to the directive being printed.
class Printer {
 public:
  std::string out;
  // The verb of the directive being printed; its byte in the printing code is 0 when it is not
  // ASCII, a verb no value takes.
  char32_t directive = 0;

  void Printf(std::string_view format, std::span<const Value> args);

  // Prints `v` with `verb` at the top level (a printf operand or a print argument).
  void PrintArg(const Value& v, char verb) {
    // Nil has a text for T and v only; under another verb, such as d, it becomes "%!d(<nil>)".
    if (v.IsNilish()) {
      switch (verb) {
        case 'T':
        case 'v':
          Pad("<nil>");
          break;
        default:
          BadVerb(v, verb);
      }
      return;
    }
    if (verb == 'T') {
      // Going through FmtS lets %T obey width and precision like a string.
      FmtS(TypeName(v));
      return;
    }
    // Stopped here because a list or map would pass 'p' on and report each element by itself.
    if (verb == 'p') {
      BadVerb(v, verb);
      return;
    }
    PrintValue(v, verb, 0);
  }

  // Public because Sprint and Sprintln reset it between operands; Printf does so for each
  // directive.
  Flags f;

 private:
  void Pad(std::string_view s) {
    if (f.wid < 0) {
      out += s;
      return;
    }
    // Counted in characters, so a two-byte "é" in a width of 3 gets two spaces.
    std::size_t n = RuneCount(s);
    if (n >= static_cast<std::size_t>(f.wid)) {
      out += s;
      return;
    }
    std::size_t fill = static_cast<std::size_t>(f.wid) - n;
    if (f.minus) {
      out += s;
      out.append(fill, ' ');
    } else {
      // Zero fill applies to strings as well: "%05s" of "ab" gives "000ab". The number formatters
      // clear the flag before they call Pad, because zeros in front of a sign or prefix would be
      // wrong.
      out.append(fill, f.zero ? '0' : ' ');
      out += s;
    }
  }

  // "%!d(string=ab)": the value printed with "v" under the verb's own width, precision and
  // flags.
  void BadVerb(const Value& v, char verb) {
    out += "%!";
    AppendRune(out, verb == '\0' ? directive : static_cast<unsigned char>(verb));
    out += '(';
    if (v.IsNilish()) {
      out += "<nil>";
    } else {
      out += TypeName(v);
      out += '=';
      // PrintValue accepts 'v' for each type, so this call cannot end in BadVerb again.
      PrintValue(v, 'v', 0);
    }
    out += ')';
  }

  void FmtS(std::string_view s) {
    // The cut comes before the padding: "%5.2s" of "abc" gives three spaces and "ab".
    if (f.prec >= 0) s = TruncateRunes(s, static_cast<std::size_t>(f.prec));
    Pad(s);
  }

  void FmtQ(std::string_view s) {
    // The text is cut before it is quoted, so quotes and escapes do not count towards the
    // precision, and the backquote test below sees the cut text.
    if (f.prec >= 0) s = TruncateRunes(s, static_cast<std::size_t>(f.prec));
    if (f.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(f.plus ? QuoteASCII(s) : gofmt::Quote(s));
  }

  void FmtHex(std::string_view s, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::size_t n = s.size();
    // The precision counts input bytes here, not characters or output digits: "%.1x" of "ab" gives
    // "61".
    if (f.prec >= 0 && static_cast<std::size_t>(f.prec) < n) n = static_cast<std::size_t>(f.prec);
    std::string h;
    for (std::size_t i = 0; i < n; ++i) {
      if (f.space && i > 0) h += ' ';
      // With '#' and space each byte has its own prefix, "0x61 0x62"; with '#' alone there is one
      // in front, "0x6162".
      if (f.sharp && (f.space || i == 0)) h += upper ? "0X" : "0x";
      auto c = static_cast<unsigned char>(s[i]);
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    Pad(h);
  }

  void FmtString(std::string_view s, char verb) {
    switch (verb) {
      case 'v':
        // %#v shows a string quoted, as it would stand in source code.
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        return;
      case 's':
        FmtS(s);
        return;
      case 'x':
        FmtHex(s, false);
        return;
      case 'X':
        FmtHex(s, true);
        return;
      case 'q':
        FmtQ(s);
        return;
    }
    BadVerb(Value::String(std::string(s)), verb);
  }

  // Unsigned values arrive as the same 64 bits in v, and is_signed tells whether the top bit is a
  // sign. From here on u holds the magnitude and negative the sign.
  void FmtInteger(std::int64_t v, bool is_signed, char verb, const Value& orig) {
    std::uint64_t u = static_cast<std::uint64_t>(v);
    bool negative = is_signed && v < 0;
    // Negating the unsigned copy also works for the smallest number: the magnitude 2^63 fits u but
    // not std::int64_t.
    if (negative) u = 0 - u;
    int base = 10;
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          base = 16;
          verb = 'x';
          // %#v of an unsigned 10 is "0xa". '#' is set for this one call to get the prefix and
          // then put back, since the elements of a list share the same flags.
          Flags saved = f;
          f.sharp = true;
          FmtIntegerBase(u, negative, 16, 'x');
          f = saved;
          return;
        }
        break;
      case 'd':
        break;
      case 'b':
        base = 2;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'c': {
        std::string s;
        AppendRune(s, ValidRune(v));
        Pad(s);
        return;
      }
      case 'q': {
        std::string s;
        AppendRune(s, ValidRune(v));
        std::string q = f.plus ? QuoteASCII(s) : gofmt::Quote(s);
        // The character is quoted as a string first and then changes its quotes. That swaps which
        // quote needs a backslash: ' gains one and " loses it.
        q = q.substr(1, q.size() - 2);
        if (q == "'") q = "\\'";
        if (q == "\\\"") q = "\"";
        Pad("'" + q + "'");
        return;
      }
      case 'U': {
        char buf[64];
        // At least 4 digits, so 65 gives "U+0041"; the upper bound of 32 keeps the text within
        // buf.
        std::snprintf(buf, sizeof buf, "U+%0*llX", std::clamp(f.prec, 4, 32),
                      static_cast<unsigned long long>(u));
        std::string s = negative ? "U+" : buf;
        // A negative number shows its two's-complement bits, so -1 gives "U+FFFFFFFFFFFFFFFF".
        // They are taken from v, because u holds the magnitude by now.
        if (negative) {
          std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
          s += buf;
        }
        // "%#U" of 65 gives "U+0041 'A'"; numbers outside Unicode and characters that do not print
        // get no such addition.
        if (f.sharp && v >= 0 && v <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(v))) {
          s += " '";
          AppendRune(s, static_cast<char32_t>(v));
          s += "'";
        }
        Flags saved = f;
        // Zero fill would land in front of "U+", so the width is filled with spaces.
        f.zero = false;
        Pad(s);
        f = saved;
        return;
      }
      default:
        BadVerb(orig, verb);
        return;
    }
    FmtIntegerBase(u, negative, base, verb);
  }

  void FmtIntegerBase(std::uint64_t u, bool negative, int base, char verb) {
    // Large enough for the longest case, 64 digits in base 2.
    char buf[80];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
    std::string digits(buf, end);
    if (verb == 'X')
      for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int prec = f.prec;
    bool zero_pad = false;
    if (prec == 0 && u == 0) {
      // No digits at all: only the padding, without sign or prefix.
      Flags saved = f;
      f.zero = false;
      Pad("");
      f = saved;
      return;
    }
    // Zero padding is recast as a precision, so that the zeros go between sign and digits: "%05d"
    // of -42 has 5 places, less one for the sign, and gives "-0042".
    if (prec < 0 && f.zero && f.wid >= 0 && !f.minus) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;
      zero_pad = true;
    }
    std::string prefix;
    if (f.sharp) {
      // The octal mark is a digit of its own, so a precision counts it; a plain 0 is not doubled.
      if (base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
      if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
      if (base == 2) prefix = "0b";
    }
    if (verb == 'O') prefix = "0o";
    if (prec >= 0) {
      // Only zero padding makes room for the prefix. "%#06x" of 255 wants 6 - 2 = 4 digits and
      // gives "0x00ff", while "%#.6x" wants all 6 and gives "0x0000ff".
      int want = prec - static_cast<int>(zero_pad ? prefix.size() : 0);
      if (static_cast<int>(digits.size()) < want) digits.insert(0, want - digits.size(), '0');
    }
    std::string sign = negative ? "-" : f.plus ? "+" : f.space ? " " : "";
    Flags saved = f;
    // Any zeros are in place already, and an explicit precision turns zero fill off: "%08.3d" of 7
    // gives five spaces and "007".
    f.zero = false;
    Pad(sign + prefix + digits);
    f = saved;
  }

  void FmtFloat(double d, char verb, const Value& orig) {
    int prec = f.prec;
    std::string num;
    switch (verb) {
      case 'v':
        // f.sharp is set here only through BadVerb, since Printf moves '#' to sharp_v for the v
        // verb itself. "%#d" of 1.5 thus reports the value as 1.50000.
        num = f.sharp    ? FormatFloatVerb(d, 'g', prec, true)
              : prec < 0 ? FloatText(d)
                         : FormatFloatVerb(d, 'g', prec);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        // A missing precision means 6 for these verbs, so %f of 1.5 gives "1.500000"; g and v keep
        // the shortest digits.
        num = FormatFloatVerb(d, verb, prec < 0 ? 6 : prec, f.sharp);
        break;
      case 'g':
      case 'G':
        num = FormatFloatVerb(d, verb, prec, f.sharp);
        break;
      case 'b':
        num = FormatFloatVerb(d, verb, prec);
        break;
      case 'x':
      case 'X':
        num = FormatFloatVerb(d, verb, prec, f.sharp);
        break;
      default:
        BadVerb(orig, verb);
        return;
    }
    // The sign is taken off the text and worked out again, so that the + and space flags apply and
    // zeros can go between sign and digits.
    bool neg = !num.empty() && num[0] == '-';
    if (!neg && num[0] == '+') num.erase(0, 1);
    std::string sign = neg ? "-" : f.plus ? "+" : f.space ? " " : "";
    if (neg) num.erase(0, 1);
    if (!std::isfinite(d)) {
      if (std::isnan(d)) sign = f.plus ? "+" : f.space ? " " : "";
      // Infinity has a plus sign even without the + flag, unless the space flag alone puts a space
      // in its place.
      if (std::isinf(d)) sign = d < 0 ? "-" : f.space && !f.plus ? " " : "+";
      if (std::isinf(d) && num[0] == '+') num.erase(0, 1);
      Flags saved = f;
      f.zero = false;
      Pad(sign + num);
      f = saved;
      return;
    }
    if (f.zero && f.wid >= 0 && !f.minus) {
      int n = static_cast<int>(sign.size() + num.size());
      // "%06.1f" of -2.5: sign and digits take 4 places, so two zeros go in front of "2.5" and the
      // result is "-002.5".
      if (n < f.wid) num.insert(0, f.wid - n, '0');
    }
    Flags saved = f;
    f.zero = false;
    Pad(sign + num);
    f = saved;
  }

  // Containers write their brackets straight to out and pass the verb on, so width and precision
  // shape each element and not the whole. depth is 0 for the operand itself and matters only for
  // nil.
  void PrintValue(const Value& v, char verb, int depth) {
    switch (v.type()) {
      case Type::kInvalid:
      case Type::kNil:
        if (depth == 0) {
          out += "<invalid reflect.Value>";
        } else if (f.sharp_v) {
          out += "interface {}(nil)";
        } else {
          out += "<nil>";
        }
        return;
      case Type::kBool:
        if (verb == 't' || verb == 'v') {
          Pad(v.AsBool() ? "true" : "false");
        } else {
          BadVerb(v, verb);
        }
        return;
      case Type::kInt:
      case Type::kInt64:
        FmtInteger(v.AsInt(), true, verb, v);
        return;
      case Type::kUint8:
      case Type::kUint64:
        FmtInteger(v.AsInt(), false, verb, v);
        return;
      case Type::kFloat64:
        FmtFloat(v.AsFloat(), verb, v);
        return;
      case Type::kString:
        FmtString(v.AsString(), verb);
        return;
      case Type::kTime:
      case Type::kDuration:
      case Type::kMonth:
      case Type::kWeekday:
      case Type::kSemver:
        if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
          // %#v of a duration is its bare count, not its text.
          if (f.sharp_v && v.type() == Type::kDuration) {
            FmtInteger(v.AsInt(), true, 'd', v);
            return;
          }
          // 's' replaces 'v' under %#v, because FmtString would otherwise add quotes.
          FmtString(Stringer(v), verb == 'v' && f.sharp_v ? 's' : verb);
          return;
        }
        // Durations, months and weekdays have a number behind their text, which %d and the other
        // integer verbs print. A time or a version has none, so the verb is reported.
        if (v.type() != Type::kTime && v.type() != Type::kSemver) {
          FmtInteger(v.AsInt(), true, verb, v);
          return;
        }
        BadVerb(v, verb);
        return;
      case Type::kCert: {
        if (f.sharp_v) out += kCertTypeName;
        out += '{';
        if (f.plus_v || f.sharp_v) out += "Cert:";
        // The parts are printed as strings under the caller's verb, so %q quotes both of them.
        PrintValue(Value::String(v.cert().cert), verb, depth + 1);
        out += f.sharp_v ? ", " : " ";
        if (f.plus_v || f.sharp_v) out += "Key:";
        PrintValue(Value::String(v.cert().key), verb, depth + 1);
        out += '}';
        return;
      }
      case Type::kList: {
        if (f.sharp_v) {
          out += TypeName(v) + "{";
        } else {
          out += '[';
        }
        for (std::size_t i = 0; i < v.Size(); ++i) {
          if (i > 0) out += f.sharp_v ? ", " : " ";
          PrintValue(v.At(i), verb, depth + 1);
        }
        out += f.sharp_v ? '}' : ']';
        return;
      }
      case Type::kMap: {
        if (f.sharp_v) {
          out += TypeName(v) + "{";
        } else {
          out += "map[";
        }
        bool first = true;
        v.ForEachEntry([&](const std::string& k, const Value& e) {
          if (!first) out += f.sharp_v ? ", " : " ";
          first = false;
          // Keys go through the verb too, so "%d" on a map prints a key "a" as "%!d(string=a)".
          PrintValue(Value::String(k), verb, depth + 1);
          out += ':';
          PrintValue(e, verb, depth + 1);
        });
        out += f.sharp_v ? '}' : ']';
        return;
      }
    }
  }

  static std::string Stringer(const Value& v) {
    switch (v.type()) {
      case Type::kTime:
        return TimeString(v.time());
      case Type::kDuration:
        return DurationString(v.AsInt());
      case Type::kMonth:
        return MonthName(static_cast<int>(v.AsInt()));
      case Type::kWeekday:
        return WeekdayName(static_cast<int>(v.AsInt()));
      case Type::kSemver:
        return v.semver().version.String();
      default:
        return "";
    }
  }
};

// Reads a decimal number at `i` of `s`; -1 when none.
int ParseNum(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
  long n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + (s[i] - '0');
    // Held just above the limit that Printf tests, so a long run of digits cannot overflow n and
    // still counts as too large.
    if (n > 1'000'000) n = 1'000'000 + 1;
    ++i;
  }
  return static_cast<int>(n);
}

// Each round copies the text up to the next '%', then reads flags, width, precision and verb, with
// an index allowed before the width, the precision's '*' and the verb. A bad directive writes an
// error text into the output, since printing has no other way to fail. argn is the next operand;
// an index moves it, and later directives go on from there, so "%[2]d %d" takes operands 2 and 3.
void Printer::Printf(std::string_view format, std::span<const Value> args) {
  std::size_t argn = 0;
  bool reordered = false;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f = Flags();
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // '-' beats '0' in either order, because zeros on the right would change a number.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    bool good_arg = true;
    // An explicit argument index: "[n]".
    auto arg_index = [&]() {
      if (i >= end || format[i] != '[') return;
      reordered = true;
      std::size_t close = format.find(']', i);
      if (close == std::string_view::npos) {
        good_arg = false;
        // Without a ']' the rest of the format is used up, and the directive ends as "%!(NOVERB)".
        i = end;
        return;
      }
      std::size_t k = i + 1;
      int n = ParseNum(format, k);
      // k stops at the first character that is not a digit, so "[1x]" leaves it short of the
      // bracket and makes the index bad.
      if (n < 1 || k != close || static_cast<std::size_t>(n) > args.size()) {
        good_arg = false;
      } else {
        argn = static_cast<std::size_t>(n - 1);
      }
      // Moves past the bracket even when the index is bad, so that the verb can still be read and
      // shown: "%!d(BADINDEX)".
      i = close + 1;
    };
    arg_index();
    if (i < end && format[i] == '*') {
      ++i;
      if (argn < args.size() && args[argn].IsInteger()) {
        std::int64_t w = args[argn].AsInt();
        if (w > 1'000'000 || w < -1'000'000) {
          out += "%!(BADWIDTH)";
        } else {
          f.wid = static_cast<int>(w);
          // A negative width operand means left alignment, as with '-': -5 fills up to 5 places on
          // the right.
          if (f.wid < 0) {
            f.minus = true;
            f.zero = false;
            f.wid = -f.wid;
          }
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // The operand is used up even when it is no usable width, so the value comes from the next
      // one.
      ++argn;
      reordered = reordered && false;
    } else {
      f.wid = ParseNum(format, i);
      if (f.wid > 1'000'000) {
        out += "%!(BADWIDTH)";
        f.wid = -1;
      }
    }
    if (i + 1 <= end && i < end && format[i] == '.') {
      ++i;
      arg_index();
      if (i < end && format[i] == '*') {
        ++i;
        if (argn < args.size() && args[argn].IsInteger()) {
          std::int64_t p = args[argn].AsInt();
          if (p < 0 || p > 1'000'000) {
            f.prec = -1;
            out += "%!(BADPREC)";
          } else {
            f.prec = static_cast<int>(p);
          }
        } else {
          out += "%!(BADPREC)";
        }
        ++argn;
      } else {
        f.prec = ParseNum(format, i);
        // A '.' without digits means precision 0, not a missing one: "%.f" prints no decimals.
        if (f.prec < 0) f.prec = 0;
        if (f.prec > 1'000'000) {
          out += "%!(BADPREC)";
          f.prec = -1;
        }
      }
    }
    arg_index();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t len = 0;
    char32_t verb_rune = DecodeRune(format, i, &len);
    i += len;
    char verb = verb_rune < 0x80 ? static_cast<char>(verb_rune) : '\0';
    directive = verb_rune;
    // Tested before the operand checks, because "%%" takes no operand and must not report one as
    // missing.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (!good_arg) {
      out += "%!";
      AppendRune(out, verb_rune);
      out += "(BADINDEX)";
      continue;
    }
    if (argn >= args.size()) {
      out += "%!";
      AppendRune(out, verb_rune);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // For v, '#' and '+' choose a layout. Left in place they would also add prefixes and plus
      // signs to the numbers.
      if (f.sharp) {
        f.sharp = false;
        f.sharp_v = true;
      }
      if (f.plus) {
        f.plus = false;
        f.plus_v = true;
      }
    }
    PrintArg(args[argn++], verb);
  }
  // Skipped while reordered is set, since an explicit index may pass over operands on purpose.
  if (!reordered && argn < args.size()) {
    f = Flags();
    out += "%!(EXTRA ";
    for (std::size_t k = argn; k < args.size(); ++k) {
      if (k > argn) out += ", ";
      if (args[k].IsNilish()) {
        out += "<nil>";
      } else {
        out += TypeName(args[k]);
        out += '=';
        PrintArg(args[k], 'v');
      }
    }
    out += ')';
  }
}

}  // namespace

std::string FloatText(double d) {
  if (!std::isfinite(d)) return Special(d);
  return ShortestG(d, 6, 2);
}

std::string FloatJSON(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  // The value picks the form, and the limits then force ShortestG into it: a low of 1000 puts each
  // exponent below the plain range, while -1000 and 1000 put none outside.
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form with the exponent's own digits only ("1e-7", "1e+21").
    return ShortestG(d, 0, 1, 1000);
  }
  return ShortestG(d, 1000, 1, -1000);
}

std::string Sprint(std::span<const Value> args) {
  Printer p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].type() == Type::kString;
    // For "a", 1, 2 the result is "a1 2": only the last two have no string between or beside them.
    if (i > 0 && !is_string && args[i - 1].type() != Type::kString) p.out += ' ';
    p.f = Flags();
    p.PrintArg(args[i], 'v');
  }
  return std::move(p.out);
}

std::string Sprintln(std::span<const Value> args) {
  Printer p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.out += ' ';
    p.f = Flags();
    p.PrintArg(args[i], 'v');
  }
  p.out += '\n';
  return std::move(p.out);
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  Printer p;
  p.Printf(format, args);
  return std::move(p.out);
}

std::string ValueText(const Value& v) {
  // A shortcut: %v without flags leaves a string as it is.
  if (v.type() == Type::kString) return std::string(v.AsString());
  Printer p;
  p.PrintArg(v, 'v');
  return std::move(p.out);
}

std::string ActionText(const Value& v) {
  // Only the value itself is tested; a nil inside a list still prints as "<nil>".
  if (v.IsNilish()) return "<no value>";
  return ValueText(v);
}

}  // namespace vuvedu::tmpl
