/*
 * Names, converts, compares and formats JSON values for templates, after the manner of Go's fmt
 * package. Sprintf drives the formatting: it scans the format text, gathers each directive's
 * flags, width and precision into a Spec, has FormatOne render the next argument, and lets Pad
 * widen the result. A mismatch between format and arguments never stops the rendering but leaves a
 * "%!" mark in the output. The conversions likewise answer 0 for what they cannot read. No state
 * is kept between calls.
 */
#include "platform/template/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/template/template.h"

namespace vuvedu::tmpl {

using nlohmann::json;

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int64";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// Scalars share their kind and type name, so they fall through to TypeName. Null has to be caught
// before that, since TypeName would answer "<nil>" for it.
std::string KindName(const json& v) {
  if (v.is_array()) return "slice";
  if (v.is_object()) return "map";
  if (v.is_null()) return "invalid";
  return TypeName(v);
}

// Converts without failing: null, lists, maps and unreadable text all give 0. Fractions are cut
// toward zero, so 3.9 gives 3 and -3.9 gives -3.
std::int64_t ToInt64(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities have no integer counterpart, and casting them would be undefined
      // behaviour.
      if (!std::isfinite(d)) return 0;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::int64_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // from_chars accepts a numeric prefix, so the end pointer must also be checked, or "12abc"
      // would give 12. Text that is not wholly an integer goes through ToFloat64: "1e3" becomes
      // 1000, "3.9" becomes 3, and "12abc" becomes 0.
      if (ec == std::errc() && p == s.data() + s.size()) return out;
      return static_cast<std::int64_t>(ToFloat64(v));
    }
    default:
      return 0;
  }
}

double ToFloat64(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod also stops at the first character it cannot use. Requiring it to reach the end of
      // the text turns "1.5x" into 0 instead of 1.5.
      if (s.empty() || end != s.c_str() + s.size()) return 0;
      return d;
    }
    default:
      return 0;
  }
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back, laid out as Go's %g: exponent form when the decimal
  // exponent is below -4 or at least 6.
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back to the same
  // double. The scientific form then splits cleanly into digits and exponent: 1234.5 gives
  // "1.2345e+03", hence digits "12345" and exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);  // d.ddddde[+-]XX
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent has a sign and at least two digits, so 1500000 prints as "1.5e+06".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // Places the decimal point by exponent. 0.00125 has digits "125" and exponent -3, so two zeros
  // follow "0."; 1200 has digits "12" and exponent 3, so two zeros are appended; 1234.5 is split
  // after its fourth digit.
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

bool IsEmpty(const json& v) { return !IsTrue(v); }

// Numbers compare by value across representations, so 1 equals 1.0. Two integers are compared as
// integers, because neighbours beyond 2^53 could become the same double. Text is not converted:
// "1" differs from 1.
bool ValuesEqual(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return ToInt64(a) == ToInt64(b);
  }
  return a == b;
}

namespace {

// For width and precision, -1 means that the directive gave none, which differs from an explicit
// 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Left alignment wins over zero filling. Zeros go after a leading sign, so "-5" at width 4 becomes
// "-005".
std::string Pad(std::string s, const Spec& sp) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  std::size_t n = static_cast<std::size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

// Renders an argument that does not suit its verb, such as "%!d(string=abc)" for %d given the text
// abc.
std::string BadVerb(char verb, const json& v) {
  return "%!" + std::string(1, verb) + "(" + TypeName(v) + "=" + ToText(v) + ")";
}

std::string FormatOne(char verb, const Spec& sp, const json& v) {
  // Adds the requested sign to a non-negative number; plus takes precedence over space, and a
  // negative number keeps its own minus.
  auto num_sign = [&](std::string s) {
    if (!s.empty() && s[0] != '-') {
      if (sp.plus)
        s = "+" + s;
      else if (sp.space)
        s = " " + s;
    }
    return s;
  };
  switch (verb) {
    case 'v':
      return ToText(v);
    case 'T':
      return TypeName(v);
    case 's': {
      if (!v.is_string() && !v.is_array() && !v.is_object() && !v.is_null())
        return BadVerb(verb, v);
      std::string s = ToText(v);
      // The cut comes before Sprintf pads, so "%5.3s" with "abcdef" gives two spaces and "abc".
      if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
      return s;
    }
    case 'q':
      if (v.is_string()) return Quote(v.get_ref<const std::string&>());
      return BadVerb(verb, v);
    case 't':
      if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
      return BadVerb(verb, v);
    case 'd':
      if (v.is_number_integer() || v.is_number_unsigned())
        return num_sign(std::to_string(ToInt64(v)));
      return BadVerb(verb, v);
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      if (v.is_string() && (verb == 'x' || verb == 'X')) {
        std::string out;
        // Iterating as unsigned char keeps bytes above 0x7F from being sign-extended, so each
        // yields exactly two digits: "hi" becomes "6869".
        for (unsigned char c : v.get_ref<const std::string&>()) {
          char b[4];
          std::snprintf(b, sizeof b, verb == 'x' ? "%02x" : "%02X", c);
          out += b;
        }
        return out;
      }
      if (!(v.is_number_integer() || v.is_number_unsigned())) return BadVerb(verb, v);
      std::int64_t n = ToInt64(v);
      bool neg = n < 0;
      // The magnitude is negated in unsigned arithmetic because the lowest int64 has no positive
      // counterpart. The sign is put back afterwards, so -255 in hexadecimal is "-ff".
      std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      int base = verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
      char buf[80];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
      std::string s(buf, end);
      if (verb == 'X')
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return num_sign((neg ? "-" : "") + s);
    }
    case 'c':
      // Encodes the code point as UTF-8, one to four bytes by range: 0xE9 becomes the bytes C3 A9.
      if (v.is_number()) {
        std::int64_t cp = ToInt64(v);
        std::string out;
        if (cp < 0x80)
          out += static_cast<char>(cp);
        else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return out;
      }
      return BadVerb(verb, v);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      if (!v.is_number()) return BadVerb(verb, v);
      double d = v.get<double>();
      if (verb == 'g' && sp.prec < 0) return num_sign(FormatFloat(d));
      char fmtbuf[16];
      // Builds a printf format such as "%.2f", with six decimals by default. Even the largest int
      // precision fits in the 16 bytes.
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec,
                    verb == 'F' ? 'f' : verb);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmtbuf, d);
      return num_sign(buf);
    }
    default:
      return "%!" + std::string(1, verb) + "(" + TypeName(v) + "=" + ToText(v) + ")";
  }
}

}  // namespace

std::string Sprintf(std::string_view f, const json* args, std::size_t count) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec sp;
    ++i;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" means zero
    // filling at width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    // Reads a width or precision, leaving -1 when there are no digits. A '*' takes the number from
    // the next argument, ahead of the value to be formatted.
    auto read_num = [&](int& target) {
      if (i < f.size() && f[i] == '*') {
        target = argi < count ? static_cast<int>(ToInt64(args[argi++])) : 0;
        ++i;
        return;
      }
      int n = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // The cap keeps the multiplication by ten from overflowing on a long run of digits.
        if (n > 1'000'000) n = 1'000'000;
        ++i;
      }
      target = n;
    };
    read_num(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      read_num(sp.prec);
      // A dot without digits means precision 0, so "%.f" prints no decimals instead of the default
      // six.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after a missing argument: "%d %d" with only 7 gives "7 %!d(MISSING)".
    if (argi >= count) {
      out += "%!" + std::string(1, verb) + "(MISSING)";
      continue;
    }
    out += Pad(FormatOne(verb, sp, args[argi++]), sp);
  }
  // Arguments left over are listed at the end: "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
  if (argi < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < count; ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + ToText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace vuvedu::tmpl
