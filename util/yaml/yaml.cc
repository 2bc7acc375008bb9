#include "util/yaml/yaml.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/gofmt/rune.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/block_reader.h"

namespace vuvedu::yaml {
namespace {

using nlohmann::json;

// Long plain and quoted scalars are folded at blanks past this column, as Go's YAML encoder
// does.
constexpr int kBestWidth = 80;
constexpr int kIndent = 2;

// ---------------------------------------------------------------------------------------------
// Resolving plain scalars (shared by the writer, which must quote what would not read back as
// a string, and by the reader).

bool EqualsAny(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

std::optional<bool> ResolveBool(std::string_view s) {
  if (EqualsAny(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"})) {
    return true;
  }
  if (EqualsAny(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"})) {
    return false;
  }
  return std::nullopt;
}

bool IsNullText(std::string_view s) { return EqualsAny(s, {"", "~", "null", "Null", "NULL"}); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer in any of the forms Go's YAML decoder accepts (decimal, 0x, 0o, 0b, leading-0
// octal, underscores ignored). Sets `value` (or `big` when it only fits unsigned).
bool ResolveInt(std::string_view text, std::int64_t& value, std::uint64_t& big, bool& is_big) {
  std::string s = WithoutUnderscores(text);
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0') {
    base = 8;
    i += 1;
  }
  if (i >= s.size()) return false;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  is_big = false;
  if (neg) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return false;
    }
    value = static_cast<std::int64_t>(0 - magnitude);
  } else if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    is_big = true;
    big = magnitude;
  } else {
    value = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// A float as the Kubernetes client reads one: ".inf", ".nan" and their spellings; a text that
// starts with "." is a plain decimal fraction (no underscores); any other is a decimal with an
// optional point and exponent once underscores are dropped. Words such as "inf" or "NaN" stay
// text, and so does a number too large for a double ("1e400"); one too small is 0.
bool ResolveFloat(std::string_view text, double& value) {
  if (EqualsAny(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualsAny(text, {"-.inf", "-.Inf", "-.INF"})) {
    value = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualsAny(text, {".nan", ".NaN", ".NAN"})) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string s = !text.empty() && text[0] == '.' ? std::string(text) : WithoutUnderscores(text);
  if (s.empty()) return false;
  // Decimal floats: sign, digits with an optional point, optional exponent.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: from_chars leaves `value` as it was. Too large stays text; too small is
  // (signed) zero.
  double rounded = std::strtod(s.c_str(), nullptr);
  if (std::isinf(rounded)) return false;
  value = rounded;
  return true;
}

// Sexagesimal numbers ("1:20", "190:20:30.15") are numbers to YAML 1.1 readers.
bool IsBase60(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::size_t n = i - start;
    if (n == 0 || n > 2 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// "2006-1-2", optionally followed by a time ("T15:4:5Z", " 15:4:5.999").
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < max) ++i;
    return i - start >= min;
  };
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, 4) || !literal('-') || !digits(1, 2) || !literal('-') || !digits(1, 2)) {
    return false;
  }
  if (i == s.size()) return true;
  bool t_form = s[i] == 'T' || s[i] == 't';
  if (!t_form && s[i] != ' ') return false;
  ++i;
  if (!digits(1, 2) || !literal(':') || !digits(1, 2) || !literal(':') || !digits(1, 2)) {
    return false;
  }
  if (literal('.')) {
    if (!digits(1, 9)) return false;
  }
  if (!t_form) return i == s.size();
  if (literal('Z')) return i == s.size();
  if (!(literal('+') || literal('-'))) return false;
  return digits(2, 2) && literal(':') && digits(2, 2) && i == s.size();
}

// True when `s` written plain would read back as something other than this string.
bool ResolvesToNonString(std::string_view s) {
  if (IsNullText(s) || ResolveBool(s) || s == "<<") return true;
  if (s.empty()) return true;
  char c = s[0];
  if (!(IsDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  std::int64_t i;
  std::uint64_t u;
  bool big;
  double f;
  return ResolveInt(s, i, u, big) || ResolveFloat(s, f) || IsBase60(s) || IsTimestamp(s);
}

// ---------------------------------------------------------------------------------------------
// Writing.

// The code point at `i` and its byte length (1 for invalid bytes, which are treated as code
// point 0xFFFD-like non-printables).
std::pair<char32_t, std::size_t> RuneAt(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFFFFFF, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool IsPrintable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

// Which styles can carry `s` unchanged (the YAML emitter's scalar analysis).
Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_plain_allowed = false;
    a.block_allowed = false;
    return a;
  }
  if (s.starts_with("---") || s.starts_with("...")) a.block_plain_allowed = false;
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false,
       break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  bool preceded_by_whitespace = true;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = RuneAt(s, i);
    std::size_t next = i + len;
    bool followed_by_whitespace =
        next >= s.size() || s[next] == ' ' || s[next] == '\t' || IsBreak(RuneAt(s, next).first);
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          block_indicators = true;
          break;
        case '?':
        case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else {
      switch (c) {
        case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '#':
          if (preceded_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    }
    // Breaks other than '\n' cannot be written back in a literal block as they are.
    if (!IsPrintable(c) || c == 0xFEFF || (IsBreak(c) && c != '\n')) special = true;
    if (IsBreak(c)) line_breaks = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (next >= s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(c)) {
      if (i == 0) leading_break = true;
      if (next >= s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = c == ' ' || c == '\t' || IsBreak(c);
    i = next;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.block_plain_allowed = false;
  }
  if (trailing_space) a.block_allowed = false;
  if (break_space) a.block_plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) {
    a.block_plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  }
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

int RuneCount(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

class Emitter {
 public:
  std::string Take() { return std::move(out_); }

  // Writes `value` as the document root.
  void Root(const json& value) {
    if (value.is_object() && !value.empty()) {
      Map(value, 0);
    } else if (value.is_array() && !value.empty()) {
      Sequence(value, 0);
    } else {
      ScalarValue(value, kIndent, /*simple_key=*/false);
      Newline();
    }
  }

 private:
  // A block mapping whose keys sit at column `indent`. The first key is written where the
  // output currently is (after "- " in a sequence).
  void Map(const json& value, int indent) {
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) Indent(indent);
      first = false;
      String(key, indent, /*simple_key=*/true);
      Put(":");
      if (item.is_object() && !item.empty()) {
        Newline();
        Indent(indent + kIndent);
        Map(item, indent + kIndent);
      } else if (item.is_array() && !item.empty()) {
        // Sequences in a mapping are not indented.
        Newline();
        Indent(indent);
        Sequence(item, indent);
      } else {
        Put(" ");
        ScalarValue(item, indent + kIndent, /*simple_key=*/false);
        Newline();
      }
    }
  }

  // A block sequence whose dashes sit at column `indent`; the first dash is written where the
  // output currently is.
  void Sequence(const json& value, int indent) {
    bool first = true;
    for (const auto& item : value) {
      if (!first) Indent(indent);
      first = false;
      Put("- ");
      if (item.is_object() && !item.empty()) {
        Map(item, indent + kIndent);
      } else if (item.is_array() && !item.empty()) {
        Sequence(item, indent + kIndent);
      } else {
        ScalarValue(item, indent + kIndent, /*simple_key=*/false);
        Newline();
      }
    }
  }

  // A scalar or empty collection; `indent` is where continuation lines and block lines go.
  void ScalarValue(const json& value, int indent, bool simple_key) {
    switch (value.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        Put("null");
        return;
      case json::value_t::object:
        Put("{}");
        return;
      case json::value_t::array:
        Put("[]");
        return;
      case json::value_t::boolean:
        Put(value.get<bool>() ? "true" : "false");
        return;
      case json::value_t::number_integer:
        Put(std::to_string(value.get<std::int64_t>()));
        return;
      case json::value_t::number_unsigned:
        Put(std::to_string(value.get<std::uint64_t>()));
        return;
      case json::value_t::number_float: {
        double f = value.get<double>();
        if (std::isnan(f)) {
          Put(".nan");
        } else if (std::isinf(f)) {
          Put(f > 0 ? ".inf" : "-.inf");
        } else {
          Put(gofmt::Sprintf("%v", f));
        }
        return;
      }
      case json::value_t::binary:
        Put("[]");
        return;
      case json::value_t::string:
        String(value.get_ref<const std::string&>(), indent, simple_key);
        return;
    }
  }

  void String(std::string_view s, int indent, bool simple_key) {
    Analysis a = Analyze(s);
    enum { kPlain, kSingle, kDouble, kLiteral } style;
    if (ResolvesToNonString(s)) {
      style = kDouble;
    } else if (s.find('\n') != std::string_view::npos) {
      style = kLiteral;
    } else {
      style = kPlain;
    }
    if (style == kPlain && (!a.block_plain_allowed || (s.empty() && simple_key))) style = kSingle;
    if (style == kSingle && !a.single_quoted_allowed) style = kDouble;
    if (style == kLiteral && (!a.block_allowed || simple_key)) style = kDouble;
    switch (style) {
      case kPlain:
        Folded(s, indent, !simple_key, 0);
        break;
      case kSingle:
        Folded(s, indent, !simple_key, '\'');
        break;
      case kDouble:
        DoubleQuoted(s, indent, !simple_key);
        break;
      case kLiteral:
        Literal(s, indent);
        break;
    }
  }

  // A plain (quote 0) or single-quoted scalar, folded at blanks past the best width.
  void Folded(std::string_view s, int indent, bool allow_breaks, char quote) {
    if (quote != 0) PutChar(quote);
    bool spaces = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ' ') {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i + 1 < s.size() &&
            s[i + 1] != ' ') {
          Newline();
          Indent(indent);
        } else {
          PutChar(' ');
        }
        spaces = true;
      } else {
        if (quote != 0 && s[i] == quote) PutChar(quote);
        PutChar(s[i]);
        spaces = false;
      }
    }
    if (quote != 0) PutChar(quote);
  }

  void DoubleQuoted(std::string_view s, int indent, bool allow_breaks) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    PutChar('"');
    bool spaces = false;
    for (std::size_t i = 0; i < s.size();) {
      auto [c, len] = RuneAt(s, i);
      if (c == ' ') {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i + 1 < s.size()) {
          Newline();
          Indent(indent);
          if (s[i + 1] == ' ') PutChar('\\');
        } else {
          PutChar(' ');
        }
        spaces = true;
        i += len;
        continue;
      }
      spaces = false;
      if (c != 0xFFFFFFFF && IsPrintable(c) && !IsBreak(c) && c != 0xFEFF && c != '"' &&
          c != '\\') {
        Put(s.substr(i, len));
        i += len;
        continue;
      }
      PutChar('\\');
      switch (c) {
        case 0:
          PutChar('0');
          break;
        case 0x07:
          PutChar('a');
          break;
        case 0x08:
          PutChar('b');
          break;
        case 0x09:
          PutChar('t');
          break;
        case 0x0A:
          PutChar('n');
          break;
        case 0x0B:
          PutChar('v');
          break;
        case 0x0C:
          PutChar('f');
          break;
        case 0x0D:
          PutChar('r');
          break;
        case 0x1B:
          PutChar('e');
          break;
        case '"':
          PutChar('"');
          break;
        case '\\':
          PutChar('\\');
          break;
        case 0x85:
          PutChar('N');
          break;
        case 0xA0:
          PutChar('_');
          break;
        case 0x2028:
          PutChar('L');
          break;
        case 0x2029:
          PutChar('P');
          break;
        default: {
          int digits;
          char32_t v = c;
          if (c == 0xFFFFFFFF) {  // an invalid byte
            v = static_cast<unsigned char>(s[i]);
            PutChar('x');
            digits = 2;
          } else if (c <= 0xFF) {
            PutChar('x');
            digits = 2;
          } else if (c <= 0xFFFF) {
            PutChar('u');
            digits = 4;
          } else {
            PutChar('U');
            digits = 8;
          }
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) PutChar(kHex[(v >> k) & 0xF]);
        }
      }
      i += len;
    }
    PutChar('"');
  }

  void Literal(std::string_view s, int indent) {
    PutChar('|');
    if (s[0] == ' ' || s[0] == '\n') Put(std::to_string(kIndent));
    if (s.back() != '\n') {
      PutChar('-');
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
      PutChar('+');
    }
    // One line per line of text; empty lines stay empty.
    std::size_t start = 0;
    std::string_view body = s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
    while (start <= body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      Newline();
      if (end > start) {
        Indent(indent);
        Put(body.substr(start, end - start));
      }
      start = end + 1;
    }
  }

  void Put(std::string_view text) {
    out_ += text;
    column_ += RuneCount(text);
  }
  void PutChar(char c) {
    out_ += c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
  }
  void Newline() {
    out_ += '\n';
    column_ = 0;
  }
  void Indent(int n) {
    out_.append(static_cast<std::size_t>(n), ' ');
    column_ = n;
  }

  std::string out_;
  int column_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading. Values and mapping keys are typed as the Kubernetes client's YAML-to-JSON converter
// types them (YAML 1.1): plain scalars resolve to null, booleans, integers and floats; explicit
// tags ("!!int", "!!binary", ...) convert their scalar or refuse it; keys resolve like values
// and are then written as text ("y" -> "true", "0x1F" -> "31", "1.50" -> "1.5"); merge keys
// ("<<") copy the entries of the maps they name; values with no JSON form (".inf", ".nan") are
// refused.

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The core-schema name of what a plain scalar resolves to, for error messages.
std::string_view ResolvedTagName(const json& value, std::string_view text) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float";
    default:
      return IsTimestamp(text) ? "timestamp" : "str";
  }
}

// The text of a mapping key that resolved to `value`: numbers as the converter prints them
// (floats with single precision, as Go's %v of a float32), booleans as "true"/"false". Nothing
// for keys that JSON cannot name: null and integers past the signed 64-bit range.
std::optional<std::string> KeyText(json value) {
  switch (value.type()) {
    case json::value_t::string:
      return std::move(value.get_ref<std::string&>());
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_float: {
      double f = value.get<double>();
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
      return gofmt::Sprintf("%v", static_cast<float>(f));
    }
    default:
      return std::nullopt;
  }
}

std::string DescribeKey(const json& value) { return value.is_null() ? "null" : value.dump(); }

// Whether a plain scalar may resolve to something other than its own text: numbers start
// with a digit, a sign or a point, and the boolean and null words are short.
bool MayResolve(std::string_view text) {
  if (text.empty()) return true;
  char c = text[0];
  if (IsDigit(c) || c == '+' || c == '-' || c == '.' || c == '~' || c == '<') return true;
  if (text.size() > 5) return false;
  switch (c) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      return ResolveBool(text) || IsNullText(text);
    default:
      return false;
  }
}

errors::Error AtLine(const YAML::Mark& mark, std::string_view what) {
  return errors::New("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, what);
}

// Turns the full parser's nodes into JSON; `source` is the text they were parsed from.
class Converter {
 public:
  explicit Converter(std::string_view source)
      : source_(source),
        escapes_(source.find('\\') != std::string_view::npos),
        slash_escapes_(source.find("\\/") != std::string_view::npos) {}

  errors::Result<json> Value(const YAML::Node& node, int depth) {
    if (depth > 1000) return errors::Fail("yaml: exceeded max depth of 1000");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json(nullptr);
      case YAML::NodeType::Scalar: {
        auto value = Scalar(node);
        if (value && value->is_number_float() && !std::isfinite(value->get<double>())) {
          return errors::Fail(
              AtLine(node.Mark(), fmt::format("the value {} has no JSON form", node.Scalar())));
        }
        return value;
      }
      case YAML::NodeType::Sequence: {
        json array = json::array();
        for (const auto& item : node) {
          auto value = Value(item, depth + 1);
          if (!value) return value;
          array.push_back(std::move(*value));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        json object = json::object();
        for (const auto& entry : node) {
          const YAML::Node& key = entry.first;
          if (IsMergeKey(key)) {
            if (auto st = Merge(entry.second, object, depth); !st) return errors::Fail(st.error());
            continue;
          }
          auto name = Key(key);
          if (!name) return errors::Fail(name.error());
          auto value = Value(entry.second, depth + 1);
          if (!value) return value;
          object[std::move(*name)] = std::move(*value);
        }
        return object;
      }
    }
    return json(nullptr);
  }

 private:
  static bool IsMergeKey(const YAML::Node& key) {
    if (!key.IsScalar() || key.Scalar() != "<<") return false;
    const std::string& tag = key.Tag();
    return tag == "?" || (tag.starts_with(kCoreTagPrefix) &&
                          std::string_view(tag).substr(kCoreTagPrefix.size()) == "merge");
  }

  // "<<: map" and "<<: [map, ...]" copy the maps' entries over what the mapping holds so far
  // (of a list, the first map wins); later keys of the mapping win over them.
  errors::Status Merge(const YAML::Node& node, json& object, int depth) {
    auto merged = Value(node, depth + 1);
    if (!merged) return errors::Fail(merged.error());
    auto refuse = [&] {
      return errors::Fail(
          AtLine(node.Mark(), "map merge requires map or sequence of maps as the value"));
    };
    if (merged->is_object()) {
      for (auto& [k, v] : merged->items()) object[k] = std::move(v);
      return {};
    }
    if (!merged->is_array()) return refuse();
    for (const json& item : *merged) {
      if (!item.is_object()) return refuse();
    }
    for (auto it = merged->rbegin(); it != merged->rend(); ++it) {
      for (auto& [k, v] : it->items()) object[k] = std::move(v);
    }
    return {};
  }

  errors::Result<std::string> Key(const YAML::Node& key) {
    if (key.IsNull()) return errors::Fail(AtLine(key.Mark(), "unsupported map key: null"));
    if (!key.IsScalar()) {
      return errors::Fail("yaml: line {}: unsupported map key type", key.Mark().line + 1);
    }
    if (key.Tag() == "?" && !MayResolve(key.Scalar())) return key.Scalar();
    auto value = Scalar(key);
    if (!value) return errors::Fail(value.error());
    std::string described = DescribeKey(*value);
    auto text = KeyText(std::move(*value));
    if (!text) return errors::Fail(AtLine(key.Mark(), "unsupported map key: " + described));
    return std::move(*text);
  }

  // The parser decodes the escapes "\N" and "\_" into the single bytes 0x85 and 0xA0 instead of
  // the characters U+0085 and U+00A0. The input was valid UTF-8 and every other escape comes out
  // encoded, so such a lone byte can only stand for one of these two.
  errors::Result<std::string> Quoted(const YAML::Node& node) {
    if (auto st = CheckSlashEscape(node); !st) return errors::Fail(st.error());
    const std::string& text = node.Scalar();
    if (!escapes_ || gofmt::InvalidUTF8Offset(text) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t bad = gofmt::InvalidUTF8Offset(rest);
      out.append(rest.substr(0, bad));
      if (bad == std::string_view::npos) break;
      auto byte = static_cast<unsigned char>(rest[bad]);
      if (byte != 0x85 && byte != 0xA0) {
        return errors::Fail(AtLine(node.Mark(), "invalid Unicode character escape"));
      }
      gofmt::AppendRune(out, byte);
      rest.remove_prefix(bad + 1);
    }
    return out;
  }

  // The parser reads YAML 1.2, whose double-quoted scalars may escape "/" as "\/"; the
  // Kubernetes client reads YAML 1.1, which has no such escape and refuses the document. The
  // node's mark is where it starts in the source: at its tag or anchor, else at its quote.
  errors::Status CheckSlashEscape(const YAML::Node& node) const {
    if (!slash_escapes_) return {};
    std::size_t pos = node.Mark().pos;
    auto blank = [&](std::size_t i) {
      return source_[i] == ' ' || source_[i] == '\t' || source_[i] == '\n' || source_[i] == '\r';
    };
    while (pos < source_.size() && (source_[pos] == '!' || source_[pos] == '&')) {
      while (pos < source_.size() && !blank(pos)) ++pos;
      while (pos < source_.size() && blank(pos)) ++pos;
    }
    if (pos >= source_.size() || source_[pos] != '"') return {};
    for (std::size_t i = pos + 1; i < source_.size() && source_[i] != '"'; ++i) {
      if (source_[i] != '\\') continue;
      if (i + 1 < source_.size() && source_[i + 1] == '/') {
        const std::size_t line_start = source_.rfind('\n', i);
        const std::size_t column = line_start == std::string_view::npos ? i : i - line_start - 1;
        return errors::Fail("yaml: line {}, column {}: found unknown escape character",
                            1 + std::count(source_.begin(), source_.begin() + i, '\n'), column + 1);
      }
      ++i;
    }
    return {};
  }

  errors::Result<json> Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag == "?") return internal::ResolvePlainScalar(node.Scalar());
    auto text = Quoted(node);
    if (!text) return errors::Fail(text.error());
    // The non-specific tag "!" (quoted scalars), local tags and unknown ones give the text.
    if (!tag.starts_with(kCoreTagPrefix)) return json(std::move(*text));
    std::string_view name = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (name == "binary") return Binary(node, *text);
    if (name != "int" && name != "float" && name != "bool" && name != "null" &&
        name != "timestamp") {
      return json(std::move(*text));
    }
    json value = internal::ResolvePlainScalar(*text);
    std::string_view resolved = ResolvedTagName(value, *text);
    if (name == resolved || (name == "float" && resolved == "int")) {
      if (name == "float") return json(value.get<double>());
      if (name == "timestamp") return json(std::move(*text));
      return value;
    }
    return errors::Fail(AtLine(
        node.Mark(), fmt::format("cannot decode !!{} `{}` as a !!{}", resolved, *text, name)));
  }

  static errors::Result<json> Binary(const YAML::Node& node, std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
    }
    auto decoded = base64::Decode(compact);
    if (!decoded) {
      return errors::Fail(AtLine(node.Mark(), "!!binary value contains invalid base64 data"));
    }
    if (gofmt::InvalidUTF8Offset(*decoded) != std::string::npos) {
      return errors::Fail(AtLine(node.Mark(), "!!binary value is not valid UTF-8 text"));
    }
    return json(std::move(*decoded));
  }

  std::string_view source_;
  bool escapes_;        // the source holds backslashes: quoted scalars may carry escapes
  bool slash_escapes_;  // and among them "\/"
};

// Refuses text that is not valid UTF-8, naming where it breaks.
errors::Status CheckUTF8(std::string_view text) {
  std::size_t bad = gofmt::InvalidUTF8Offset(text);
  if (bad == std::string_view::npos) return {};
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + bad, '\n'));
  std::size_t line_start = text.rfind('\n', bad == 0 ? 0 : bad - 1);
  line_start = line_start == std::string_view::npos || bad == 0 ? 0 : line_start + 1;
  return errors::Fail("yaml: line {}, column {}: invalid UTF-8 byte 0x{:02X}", line,
                      bad - line_start + 1, static_cast<unsigned char>(text[bad]));
}

}  // namespace

json internal::ResolvePlainScalar(std::string_view text) {
  if (IsNullText(text)) return nullptr;
  if (auto b = ResolveBool(text)) return *b;
  if (!text.empty() && (IsDigit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.')) {
    std::int64_t i;
    std::uint64_t u;
    bool big;
    if (ResolveInt(text, i, u, big)) return big ? json(u) : json(i);
    double f;
    if (ResolveFloat(text, f)) return f;
  }
  return std::string(text);
}

std::optional<std::string> internal::ResolvePlainKey(std::string_view text) {
  if (!MayResolve(text)) return std::string(text);
  if (text == "<<") return std::nullopt;
  return KeyText(ResolvePlainScalar(text));
}

namespace {

// Walks the events of a stream and adds up how many values its aliases stand for, each alias
// counting the whole (already expanded) value of its anchor. The walk is linear in the text,
// so a document of nested aliases is measured before anything is expanded.
class AliasMeter final : public YAML::EventHandler {
 public:
  std::uint64_t aliased() const { return aliased_; }

  void OnDocumentStart(const YAML::Mark&) override { sizes_.clear(); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 1); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    std::uint64_t size = anchor < sizes_.size() && sizes_[anchor] != 0 ? sizes_[anchor] : 1;
    aliased_ = Sum(aliased_, size);
    Add(size);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    Leaf(anchor, 1);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({1, anchor});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({1, anchor});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open {
    std::uint64_t size;
    YAML::anchor_t anchor;
  };

  static std::uint64_t Sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  }
  void Add(std::uint64_t size) {
    if (!open_.empty()) open_.back().size = Sum(open_.back().size, size);
  }
  void Leaf(YAML::anchor_t anchor, std::uint64_t size) {
    Remember(anchor, size);
    Add(size);
  }
  void Close() {
    if (open_.empty()) return;
    Open done = open_.back();
    open_.pop_back();
    Remember(done.anchor, done.size);
    Add(done.size);
  }
  void Remember(YAML::anchor_t anchor, std::uint64_t size) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= sizes_.size()) sizes_.resize(anchor + 1, 0);
    sizes_[anchor] = size;
  }

  std::vector<std::uint64_t> sizes_;  // by anchor number, within the current document
  std::vector<Open> open_;
  std::uint64_t aliased_ = 0;
};

// Refuses a stream whose aliases stand for more than kMaxAliasedValues values.
errors::Status CheckAliasExpansion(std::string_view text) {
  // No anchor, no alias to expand.
  if (text.find('&') == std::string_view::npos) return {};
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  AliasMeter meter;
  while (parser.HandleNextDocument(meter)) {
    if (meter.aliased() > kMaxAliasedValues) break;
  }
  if (meter.aliased() <= kMaxAliasedValues) return {};
  return errors::Fail(ErrAliasExpansion());
}

// The values of a text that the Kubernetes client reads as JSON: one whose first character
// past blanks is "{", holding JSON values one after another. Its JSON reading knows the escape
// "\/" and reads a lone surrogate escape as U+FFFD, where YAML 1.1 refuses both; the numbers
// and texts of a JSON value read the same either way. Nothing when the text is not such a
// stream (flow-style YAML such as "{a: 1}" among others): the YAML reader takes it.
std::optional<std::vector<json>> ReadJSONStream(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  jsonread::Stream stream = jsonread::ParseStream(text);
  if (stream.error) return std::nullopt;
  return std::move(stream.values);
}

errors::Error ParseError(const YAML::Exception& e) {
  if (e.mark.is_null()) return errors::Error("yaml: " + e.msg);
  return errors::New("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

}  // namespace

std::string ToYAML(const nlohmann::json& value) {
  Emitter emitter;
  emitter.Root(value);
  return emitter.Take();
}

const errors::Error& ErrAliasExpansion() {
  static const errors::Error err = errors::Error::Sentinel(fmt::format(
      "yaml: document is too large: its aliases expand to more than {} values", kMaxAliasedValues));
  return err;
}

errors::Result<nlohmann::json> ParseYAML(std::string_view text) {
  if (auto values = ReadJSONStream(text); values && !values->empty()) {
    return std::move(values->front());
  }
  // Most manifests are plain block YAML: read those directly, without building the full
  // parser's node tree.
  if (auto value = internal::ReadBlockYAML(text)) return std::move(*value);
  return internal::ParseYAMLFull(text);
}

errors::Result<nlohmann::json> internal::ParseYAMLFull(std::string_view text) {
  try {
    if (auto st = CheckUTF8(text); !st) return errors::Fail(st.error());
    if (auto st = CheckAliasExpansion(text); !st) return errors::Fail(st.error());
    YAML::Node node = YAML::Load(std::string(text));
    return Converter(text).Value(node, 0);
  } catch (const YAML::Exception& e) {
    return errors::Fail(ParseError(e));
  }
}

errors::Result<std::vector<nlohmann::json>> ParseYAMLDocuments(std::string_view text) {
  if (auto values = ReadJSONStream(text)) return std::move(*values);
  try {
    if (auto st = CheckUTF8(text); !st) return errors::Fail(st.error());
    if (auto st = CheckAliasExpansion(text); !st) return errors::Fail(st.error());
    std::vector<YAML::Node> nodes = YAML::LoadAll(std::string(text));
    std::vector<nlohmann::json> docs;
    docs.reserve(nodes.size());
    Converter converter(text);
    for (const YAML::Node& node : nodes) {
      if (node.IsNull() || !node.IsDefined()) continue;
      auto value = converter.Value(node, 0);
      if (!value) return errors::Fail(value.error());
      if (value->is_null()) continue;
      docs.push_back(std::move(*value));
    }
    return docs;
  } catch (const YAML::Exception& e) {
    return errors::Fail(ParseError(e));
  }
}

}  // namespace vuvedu::yaml
