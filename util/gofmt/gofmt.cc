/*
 * Renders values and format strings by rules modelled on Go's fmt package. internal::Format walks
 * the format, fills a Spec for each directive and passes it to Arg::Format, which picks the
 * string, integer or float routine by the argument's kind. These append to one output string and
 * mostly leave the width to PadAndAppend. Arguments are consumed in order, including those for
 * '*', and mistakes in a format appear as "%!" notes in the text instead of as failures. MakeError
 * then turns a finished message and the error found under %w into an errors::Error. The UTF-8
 * helpers are shared by quoting, truncation and padding.
 */
#include "util/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/duration/duration.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/rune.h"

namespace vuvedu::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// A malformed byte counts as one character, because DecodeRune gives it a width of 1.
int RuneCount(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<std::size_t>(DecodeRune(s).second));
    ++n;
  }
  return n;
}

// The first `runes` code points of `s`.
std::string_view TruncateRunes(std::string_view s, int runes) {
  // Stepping by whole characters keeps a multi-byte one from being split: two characters of
  // "héllo" are three bytes. The result points into `s`.
  std::size_t pos = 0;
  for (int i = 0; i < runes && pos < s.size(); ++i) {
    pos += static_cast<std::size_t>(DecodeRune(s.substr(pos)).second);
  }
  return s.substr(0, pos);
}

// Two digits per byte with no gaps, so %#x of "hi" gives 0x6869. Empty text gets no prefix.
void AppendHexBytes(std::string_view s, const Spec& spec, std::string& out) {
  const char* digits = spec.verb == 'X' ? kUpperHex : kLowerHex;
  std::string text;
  if (spec.sharp && !s.empty()) text += spec.verb == 'X' ? "0X" : "0x";
  for (unsigned char c : s) {
    text += digits[c >> 4];
    text += digits[c & 0xF];
  }
  internal::PadAndAppend(text, spec, out);
}

void FormatString(std::string_view s, const Spec& spec, std::string& out) {
  // Precision cuts the text before quoting or hex conversion, so the quotes do not count: %.2q of
  // "héllo" gives "hé" with both quotes.
  if (spec.precision >= 0) s = TruncateRunes(s, spec.precision);
  switch (spec.verb) {
    case 'q':
      internal::PadAndAppend(Quote(s), spec, out);
      return;
    case 'x':
    case 'X':
      AppendHexBytes(s, spec, out);
      return;
    default:
      internal::PadAndAppend(s, spec, out);
  }
}

// Pads a number: zero padding goes between the sign and the digits.
void PadNumber(std::string sign, std::string digits, const Spec& spec, std::string& out) {
  if (spec.zero && !spec.minus && spec.width > 0) {
    // The sign counts towards the width: -42 under %05d has three characters, so two zeros go in
    // front of the digits, giving -0042.
    int pad = spec.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<std::size_t>(pad), '0');
    out += sign;
    out += digits;
    return;
  }
  Spec plain = spec;
  plain.zero = false;
  internal::PadAndAppend(sign + digits, plain, out);
}

// Takes the magnitude apart from the sign, so the most negative 64-bit value needs no special
// case. Verbs without a case of their own print in decimal.
void FormatInteger(std::uint64_t magnitude, bool negative, const Spec& spec, std::string& out) {
  int base = 10;
  const char* digits = kLowerHex;
  std::string prefix;
  switch (spec.verb) {
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = kUpperHex;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string text;
      AppendRune(text, static_cast<char32_t>(magnitude));
      internal::PadAndAppend(text, spec, out);
      return;
    }
    case 'q': {
      std::string text = "'";
      AppendRune(text, static_cast<char32_t>(magnitude));
      text += "'";
      internal::PadAndAppend(text, spec, out);
      return;
    }
    default:
      break;
  }
  std::string text;
  // Digits come out lowest first and are reversed below. The loop runs at least once, so zero
  // gives "0".
  do {
    text += digits[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude > 0);
  if (spec.precision >= 0) {
    // Precision is a minimum digit count. Zero at precision 0 prints no digits; 42 under %.5d goes
    // from "24" to "24000" and reverses to 00042.
    if (spec.precision == 0 && text == "0") text.clear();
    while (static_cast<int>(text.size()) < spec.precision) text += '0';
  }
  std::string body = prefix + std::string(text.rbegin(), text.rend());
  // '+' wins over the space flag when both are given.
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  Spec numeric = spec;
  if (spec.precision >= 0) numeric.zero = false;  // as in Go, precision disables zero padding
  PadNumber(std::move(sign), std::move(body), numeric, out);
}

// Go's shortest %g / %v of a float: exponent form when the exponent is below -4 or at least
// the number of significant digits allows (precision 6 for the shortest form).
std::string ShortestG(double v, int eprec_limit, bool upper, bool single) {
  char buf[64];
  // A float32 is narrowed first, so 0.1f gives the short digits of the float and not the longer
  // ones of its double value.
  auto [end, ec] = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                          std::chars_format::scientific)
                          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // "d.ddde+XX"
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The text after 'e' has a sign, which atoi accepts: "+06" gives 6 and "-02" gives -2.
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1234567 has exponent 6, which reaches the limit of 6, so it prints as 1.234567e+06.
  if (exp < -4 || exp >= eprec_limit) {
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Fixed form.
  int dp = exp + 1;  // digits before the point
  std::string out;
  // Three placements of the point. For 0.05 the digits are "5" and dp is -1, giving "0." + "0" +
  // "5". For 1200 the digits "12" with dp 4 gain two zeros. For 123.5 the digits "1235" with dp 3
  // are split after the third.
  if (dp <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(dp)) + "." +
          digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

void FormatFloat(double v, const Spec& spec, std::string& out, bool single = false) {
  // signbit also catches negative zero, which therefore prints as -0. The sign of a NaN is
  // dropped.
  const bool negative = std::signbit(v) && !std::isnan(v);
  if (negative) v = -v;
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = "Inf";
    // A positive infinity prints as +Inf even without the plus flag; the space flag alone turns
    // the '+' into a blank.
    if (!negative) sign = spec.space && !spec.plus ? " " : "+";  // infinities keep their sign
  } else {
    switch (spec.verb) {
      case 'f':
      case 'F':
        body = fmt::format("{:.{}f}", v, spec.precision >= 0 ? spec.precision : 6);
        break;
      case 'e':
      case 'E': {
        // Go writes at least two exponent digits, as C does.
        body = fmt::format("{:.{}e}", v, spec.precision >= 0 ? spec.precision : 6);
        if (spec.verb == 'E') {
          for (char& c : body) {
            if (c == 'e') c = 'E';
          }
        }
        break;
      }
      case 'g':
      case 'G':
        if (spec.precision >= 0) {
          // %g needs at least one significant digit, so precision 0 is raised to 1.
          body = fmt::format("{:.{}g}", v, spec.precision == 0 ? 1 : spec.precision);
          if (spec.verb == 'G') {
            for (char& c : body) {
              if (c == 'e') c = 'E';
            }
          }
        } else {
          body = ShortestG(v, 6, spec.verb == 'G', single);
        }
        break;
      default:  // v, and verbs that do not suit floats
        body = ShortestG(v, 6, false, single);
        break;
    }
  }
  Spec numeric = spec;
  // Zeros before "NaN" or "Inf" would make no sense, so these are padded with blanks.
  if (std::isnan(v) || std::isinf(v)) numeric.zero = false;
  PadNumber(std::move(sign), std::move(body), numeric, out);
}

std::string_view KindName(const Arg& arg) { return arg.TypeName(); }

// The value of an integer argument given for a '*' width or precision.
std::optional<int> IntArg(std::span<const Arg> args, std::size_t index) {
  // A missing argument or one of another kind gives nullopt, which the caller reports as a bad
  // width or precision. The number is read back from its decimal form.
  if (index >= args.size()) return std::nullopt;
  const Arg& arg = args[index];
  if (arg.kind() != Arg::Kind::kInt && arg.kind() != Arg::Kind::kUint) return std::nullopt;
  std::string n;
  arg.Format(Spec{'d'}, n);
  return std::atoi(n.c_str());
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNonPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNonPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // The mask ignores the plane and the lowest bit, so the last two code points of every plane are
  // refused: 0x1FFFE & 0xFFFE is 0xFFFE.
  return (r & 0xFFFE) != 0xFFFE;
}

// Appends the UTF-8 form, with the length chosen by the size of the value. 0xE9 takes two bytes:
// 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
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
}

// Returns the code point and its byte width, or -1 and width 1 when the input is malformed, so a
// caller can step over the bad byte and a real U+FFFD stays distinct. `s` must not be empty.
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would exceed U+10FFFF, so
  // neither is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {static_cast<char32_t>(-1), 1};
  }
  if (static_cast<int>(s.size()) < len) return {static_cast<char32_t>(-1), 1};
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {static_cast<char32_t>(-1), 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 9F BF decodes to
  // 0x7FF, which is below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {static_cast<char32_t>(-1), 1};
  }
  return {cp, len};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Gives the byte offset of the first malformed sequence, or npos for valid or empty text. For "a"
// followed by FF it is 1.
std::size_t InvalidUTF8Offset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the usual case, without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(text.substr(i));
    if (r == static_cast<char32_t>(-1)) return i;
    i += static_cast<std::size_t>(width);
  }
  return std::string_view::npos;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = DecodeRune(text);
    if (r == static_cast<char32_t>(-1)) {
      // Only the one bad byte is escaped, FF as \xff, and decoding resumes at the next byte.
      auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
    } else if (r == '"' || r == '\\') {
      // Tested before IsPrint, since both characters are printable and would otherwise go out
      // without the backslash.
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(0, static_cast<std::size_t>(width)));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 0xF];
            out += kLowerHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          }
      }
    }
    text.remove_prefix(static_cast<std::size_t>(width));
  }
  out += '"';
  return out;
}

std::string_view Arg::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      // For a float, `uint_` holds the bit width of the source type; Format reads it the same way
      // to choose the shortest digits.
      return uint_ == 32 ? "float32" : "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kError:
      return "*errors.errorString";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kTime:
      return "time.Time";
    case Kind::kCustom:
      return str_;
  }
  return "?";
}

// Appends the value to `out` as its kind and the verb require. The error and custom kinds read
// through `object_`, so what it points to must still be alive.
void Arg::Format(const Spec& spec, std::string& out) const {
  switch (kind_) {
    case Kind::kNil:
      internal::PadAndAppend("<nil>", spec, out);
      return;
    case Kind::kString:
      FormatString(str_, spec, out);
      return;
    case Kind::kInt:
      // An integer under one of these verbs prints as a float, so %.1f of 3 gives 3.0. Very large
      // values can lose low digits in the conversion to double.
      if (spec.verb == 'f' || spec.verb == 'F' || spec.verb == 'e' || spec.verb == 'g') {
        FormatFloat(static_cast<double>(int_), spec, out);
        return;
      }
      // Negating after the cast to unsigned avoids signed overflow: the smallest int64 becomes
      // 2^63.
      FormatInteger(
          int_ < 0 ? 0 - static_cast<std::uint64_t>(int_) : static_cast<std::uint64_t>(int_),
          int_ < 0, spec, out);
      return;
    case Kind::kUint:
      if (spec.verb == 'f' || spec.verb == 'F' || spec.verb == 'e' || spec.verb == 'g') {
        FormatFloat(static_cast<double>(uint_), spec, out);
        return;
      }
      FormatInteger(uint_, false, spec, out);
      return;
    case Kind::kFloat:
      FormatFloat(float_, spec, out, uint_ == 32);
      return;
    case Kind::kBool:
      internal::PadAndAppend(int_ != 0 ? "true" : "false", spec, out);
      return;
    case Kind::kError:
      FormatString(static_cast<const errors::Error*>(object_)->message(), spec, out);
      return;
    case Kind::kDuration:
      // These verbs show the raw nanosecond count, so 1.5 seconds under %d gives 1500000000.
      // Others work on the duration's text form.
      if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
        Arg::Int(int_).Format(spec, out);
        return;
      }
      FormatString(duration::FormatDuration(std::chrono::nanoseconds(int_)), spec, out);
      return;
    case Kind::kTime:
      // The cast to the clock's own unit drops whatever is finer than its tick.
      FormatString(duration::FormatGoTime(duration::Time(
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(int_)))),
                   spec, out);
      return;
    case Kind::kCustom:
      fn_(object_, spec, out);
      return;
  }
}

namespace internal {

void PadAndAppend(std::string_view text, const Spec& spec, std::string& out) {
  // Width is counted in characters and not bytes, so "é" at width 3 gets two blanks. Text that is
  // already wide enough is never cut.
  int pad = spec.width - RuneCount(text);
  if (pad <= 0) {
    out += text;
    return;
  }
  if (spec.minus) {
    out += text;
    out.append(static_cast<std::size_t>(pad), ' ');
  } else {
    // The zero flag applies to text as well: "ab" under %05s gives 000ab.
    out.append(static_cast<std::size_t>(pad), spec.zero ? '0' : ' ');
    out += text;
  }
}

// Prints a JSON value in the style of Go's maps and slices; `object` must point to an
// nlohmann::json. Containers recurse and the Spec applies to the leaves, not to the whole: [1,2]
// under %3d gives "[  1   2]".
void FormatJson(const void* object, const Spec& spec, std::string& out) {
  const auto& value = *static_cast<const nlohmann::json*>(object);
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Arg::Nil().Format(spec, out);
      return;
    case nlohmann::json::value_t::string:
      Arg::String(value.get_ref<const std::string&>()).Format(spec, out);
      return;
    case nlohmann::json::value_t::boolean:
      Arg::Bool(value.get<bool>()).Format(spec, out);
      return;
    case nlohmann::json::value_t::number_integer:
      Arg::Int(value.get<std::int64_t>()).Format(spec, out);
      return;
    case nlohmann::json::value_t::number_unsigned:
      Arg::Uint(value.get<std::uint64_t>()).Format(spec, out);
      return;
    case nlohmann::json::value_t::number_float:
      Arg::Float(value.get<double>()).Format(spec, out);
      return;
    case nlohmann::json::value_t::binary:
      out += "[]";
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        FormatJson(&element, spec, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // The default json object type keeps its keys sorted, so the output order is stable. Keys
      // are formatted with the same Spec, so %q quotes them too.
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ' ';
        first = false;
        Arg::String(key).Format(spec, out);
        out += ':';
        FormatJson(&element, spec, out);
      }
      out += ']';
      return;
    }
  }
}

std::string Format(std::string_view format, std::span<const Arg> args,
                   const errors::Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t arg_num = 0;
  // Cleared first, so the caller sees null when no %w matched an error.
  if (wrapped != nullptr) *wrapped = nullptr;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t start = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(start, i - start));
    if (i >= end) break;
    ++i;  // '%'
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so in %05d the
    // width is 5.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      // The width takes an argument ahead of the value it applies to, and uses it up even if it is
      // no integer. A negative width means left alignment: -5 and 42 under %*d give 42 and three
      // blanks.
      if (auto n = IntArg(args, arg_num++)) {
        spec.width = *n;
        if (spec.width < 0) {
          spec.minus = true;
          spec.width = -spec.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // A negative width stands for "not given", so the first digit starts from 0: "12" goes 1,
        // then 1 * 10 + 2.
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      if (i < end && format[i] == '*') {
        ++i;
        if (auto n = IntArg(args, arg_num++)) {
          // A negative precision argument counts as no precision at all.
          spec.precision = *n < 0 ? -1 : *n;
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          spec.precision = spec.precision * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    if (spec.minus) spec.zero = false;  // Go: '-' overrides '0'
    // The format ended inside a directive: "100%" gives 100%!(NOVERB).
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb_rune, verb_width] = DecodeRune(format.substr(i));
    i += static_cast<std::size_t>(verb_width);
    // Handled before an argument is taken, so "%%" uses none; flags and width given with it have
    // no effect.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    // Spec holds the verb in one char, so a verb outside ASCII is reported with its original bytes
    // and takes no argument.
    if (verb_rune >= 0x80 || verb_rune == static_cast<char32_t>(-1)) {
      out += "%!";
      out.append(format.substr(i - static_cast<std::size_t>(verb_width),
                               static_cast<std::size_t>(verb_width)));
      out += "(NOVERB)";
      continue;
    }
    spec.verb = static_cast<char>(verb_rune);
    // Formatting goes on after a missing argument: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (arg_num >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[arg_num++];
    switch (spec.verb) {
      case 'T':
        PadAndAppend(arg.TypeName(), spec, out);
        break;
      case 'w':
        // Only the first %w whose argument holds an error is recorded. The pointer comes from the
        // argument, so it must not be used after that error is gone.
        if (wrapped != nullptr && *wrapped == nullptr && arg.error() != nullptr) {
          *wrapped = arg.error();
        }
        spec.verb = 'v';
        arg.Format(spec, out);
        break;
      case 't':
      case 's':
      case 'd':
        // A value printed with a verb that does not suit it shows its %v form.
        if ((spec.verb == 't' && arg.kind() != Arg::Kind::kBool) ||
            (spec.verb == 's' && (arg.kind() == Arg::Kind::kInt || arg.kind() == Arg::Kind::kUint ||
                                  arg.kind() == Arg::Kind::kFloat))) {
          spec.verb = 'v';
        }
        arg.Format(spec, out);
        break;
      default:
        arg.Format(spec, out);
        break;
    }
  }
  // Arguments left over are listed with type and value: the format "a" with the argument 1 gives
  // "a%!(EXTRA int=1)".
  if (arg_num < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      out += KindName(args[k]);
      out += '=';
      args[k].Format(Spec{}, out);
    }
    out += ')';
  }
  return out;
}

std::string Print(std::span<const Arg> args) {
  std::string out;
  bool prev_string = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    bool is_string = args[k].kind() == Arg::Kind::kString;
    // A blank is put between two neighbours only when neither is a string, so "a", 1, 2 print as
    // "a1 2".
    if (k > 0 && !is_string && !prev_string) out += ' ';
    args[k].Format(Spec{}, out);
    prev_string = is_string;
  }
  return out;
}

// Chooses how to attach the cause by where its text stands in the message, so that it is not
// repeated.
errors::Error MakeError(std::string message, const errors::Error* wrapped) {
  if (wrapped == nullptr) return errors::Error(std::move(message));
  const std::string& cause = wrapped->message();
  if (message == cause) return errors::Error::Wrap("", *wrapped);
  // With the cause "denied", "open f: denied" passes just "open f" to Wrap. The size test comes
  // first because the subtraction below would wrap around on a shorter message.
  if (message.size() >= cause.size() + 2 && message.ends_with(cause) &&
      message.compare(message.size() - cause.size() - 2, 2, ": ") == 0) {
    return errors::Error::Wrap(message.substr(0, message.size() - cause.size() - 2), *wrapped);
  }
  // The cause's text is not a ": " suffix here, as in "denied for f", so the message is kept whole
  // and the cause attached beside it.
  return errors::Error::WithCause(std::move(message), *wrapped);
}

}  // namespace internal
}  // namespace vuvedu::gofmt
