/*
 * Converts between template values and JSON text in both directions. Writing is a recursive walk
 * that appends to one shared string, and the first failure is passed up and ends it. Reading is
 * recursive descent with one character of lookahead: Read picks a parser from the first character,
 * and the parsers share the position held in Reader. Syntax errors stop the read at once, whereas
 * a number too large for a double is only noted, so the rest of the text is still checked.
 * WriteJSON and ReadJSON are the entry points that set up this state and settle the final result.
 */
#include "platform/template/jsontext.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/template/format.h"
#include "platform/template/text.h"
#include "platform/template/times.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace jsonfn {

// Walks the text by code point, with len as the loop's step, so each branch has to leave it at the
// number of bytes consumed. Multi-byte characters are copied through unchanged unless a case below
// rewrites them.
void WriteString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      len = 1;
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    char32_t r = DecodeRune(s, i, &len);
    // A length of 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the text takes three
    // bytes and so falls through to the plain copy.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
  }
  out += '"';
}

// Appends v to out and calls itself for list elements and map entries with depth one higher. On
// failure out keeps whatever was already written, so a caller must discard it.
errors::Status Write(std::string& out, const Value& v, int indent, int depth, bool escape_html) {
  if (depth > 1000) return errors::Fail("json: unsupported value: too deeply nested");
  // Does nothing in one-line mode. Otherwise it starts a line at the given level: with indent 2,
  // level 3 gives six spaces. Elements use depth + 1 and the closing bracket uses depth, which
  // lines it up with the line that opened it.
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case Type::kInvalid:
    case Type::kNil:
      out += "null";
      return {};
    case Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Type::kFloat64: {
      double d = v.AsFloat();
      // JSON has no notation for NaN or infinity, so these fail instead of producing text a parser
      // would reject.
      if (!std::isfinite(d)) return errors::Fail("json: unsupported value: {}", FloatText(d));
      out += FloatJSON(d);
      return {};
    }
    case Type::kString:
      WriteString(out, v.AsString(), escape_html);
      return {};
    case Type::kTime:
      WriteString(out, TimeText(v.time(), "2006-01-02T15:04:05.999999999Z07:00"), escape_html);
      return {};
    case Type::kSemver:
      WriteString(out, v.semver().version.String(), escape_html);
      return {};
    case Type::kCert: {
      // The certificate is rewritten as a two-entry map and passed on at the same depth, because
      // the map replaces the value and adds no nesting level.
      Value m = Value::NewMap(Elem::kString, {{"Cert", Value::String(v.cert().cert)},
                                              {"Key", Value::String(v.cert().key)}});
      return Write(out, m, indent, depth, escape_html);
    }
    case Type::kList: {
      // Empty containers return early, so they stay "[]" or "{}" on one line even in indented
      // output.
      if (v.Size() == 0) {
        out += "[]";
        return {};
      }
      out += '[';
      for (std::size_t i = 0; i < v.Size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        if (auto st = Write(out, v.At(i).Unboxed(), indent, depth + 1, escape_html); !st) return st;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Type::kMap: {
      if (v.Size() == 0) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      // The callback has no way to stop the iteration, so the first error is kept here and the
      // remaining entries return without writing.
      errors::Status st;
      v.ForEachEntry([&](const std::string& k, const Value& e) {
        if (!st) return;
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, k, escape_html);
        out += indent > 0 ? ": " : ":";
        st = Write(out, e.Unboxed(), indent, depth + 1, escape_html);
      });
      if (!st) return st;
      newline(depth);
      out += '}';
      return {};
    }
    case Type::kUint8:
    case Type::kUint64:
      // The cast makes the upper half of the unsigned range print correctly: a value that AsInt
      // gives as -1 comes out as 18446744073709551615.
      out += std::to_string(static_cast<std::uint64_t>(v.AsInt()));
      return {};
    default:
      out += std::to_string(v.AsInt());
      return {};
  }
}

// The decoder's way of showing a byte in an error.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  AppendRune(s, c);
  std::string q = gofmt::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Cursor over a text it does not own, so the text has to outlive it. The index i marks the next
// unread byte, and each parser that succeeds leaves it just past what it consumed.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;
  std::string type_error;  // the first value that did not fit its Go type

  errors::Error Eof() const { return errors::Error("unexpected end of JSON input"); }
  // The end of the input inside a literal or a number: the decoder feeds itself a blank there
  // and reports that.
  errors::Error EofAsBlank(std::string_view context) const {
    return errors::Error(fmt::format("invalid character ' ' {}", context));
  }
  // Reads s[i] for the message, so callers must have ruled out the end of input first.
  errors::Error Bad(std::string_view context) const {
    return errors::Error(fmt::format("invalid character {} {}", QuoteChar(s[i]), context));
  }
  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  // Expects i on the opening quote and returns the decoded text with i past the closing one.
  errors::Result<std::string> String() {
    ++i;  // the quote
    std::string out;
    while (true) {
      if (i >= s.size()) return errors::Fail(Eof());
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return out;
      }
      if (c < 0x20) return errors::Fail(Bad("in string literal"));
      if (c != '\\') {
        std::size_t len = 0;
        char32_t r = DecodeRune(s, i, &len);
        // An invalid byte becomes U+FFFD, and reading goes on instead of failing.
        if (r == 0xFFFD && len == 1 && c >= 0x80) {
          AppendRune(out, 0xFFFD);
        } else {
          out.append(s.substr(i, len));
        }
        i += len;
        continue;
      }
      ++i;
      if (i >= s.size()) return errors::Fail(Eof());
      char e = s[i];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Reads four hex digits from the given position into v, where "00e9" gives 233. On
          // success i is not moved; the caller advances it.
          auto hex4 = [&](std::size_t at, char32_t& v) -> errors::Status {
            v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
              if (at + k >= s.size()) return errors::Fail(Eof());
              char h = s[at + k];
              if (!std::isxdigit(static_cast<unsigned char>(h))) {
                i = at + k;
                return errors::Fail(Bad("in \\u hexadecimal character escape"));
              }
              v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
            }
            return {};
          };
          char32_t r = 0;
          if (auto st = hex4(i + 1, r); !st) return errors::Fail(st.error());
          i += 4;
          if (r >= 0xD800 && r < 0xDC00 && i + 6 < s.size() + 1 && s.substr(i + 1, 2) == "\\u") {
            char32_t lo = 0;
            if (hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xD800 && r < 0xE000) {
            // A surrogate half on its own is no character and has no valid UTF-8 form, so it is
            // replaced.
            r = 0xFFFD;
          }
          AppendRune(out, r);
          break;
        }
        default:
          return errors::Fail(Bad("in string escape code"));
      }
      ++i;
    }
  }

  // Checks the grammar by hand before converting, since strtod also accepts forms JSON forbids,
  // such as "0x10" or ".5". The caller guarantees that i is on '-' or a digit.
  errors::Result<Value> Number() {
    std::size_t start = i;
    if (s[i] == '-') {
      ++i;
      if (i >= s.size()) return errors::Fail(EofAsBlank("in numeric literal"));
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return errors::Fail(Bad("in numeric literal"));
    }
    // A leading zero ends the integer part. In "012" the number is 0 and the '1' is left for the
    // caller, which rejects it as an unexpected character.
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size()) return errors::Fail(EofAsBlank("after decimal point in numeric literal"));
      if (!std::isdigit(static_cast<unsigned char>(s[i])))
        return errors::Fail(Bad("after decimal point in numeric literal"));
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size()) return errors::Fail(EofAsBlank("in exponent of numeric literal"));
      if (!std::isdigit(static_cast<unsigned char>(s[i])))
        return errors::Fail(Bad("in exponent of numeric literal"));
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    std::string text(s.substr(start, i - start));
    double d = std::strtod(text.c_str(), nullptr);
    // Only overflow is treated as a misfit; a number too small for a double is kept as whatever
    // strtod returns. The first misfit is recorded and nil takes its place, so a later syntax
    // error can still be found and takes precedence.
    if (std::isinf(d)) {
      if (type_error.empty())
        type_error = "json: cannot unmarshal number " + text + " into Go value of type float64";
      return Value::Nil();
    }
    return Value::Float(d);
  }

  // Matches the word byte by byte so the error can name the expected letter: "nu" at the end of
  // input reports a blank in literal null, expecting 'l'.
  errors::Result<Value> Literal(std::string_view word, Value v) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i) {
      if (i >= s.size())
        return errors::Fail(
            EofAsBlank(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k]))));
      if (s[i] != word[k])
        return errors::Fail(Bad(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k]))));
    }
    return v;
  }

  errors::Result<Value> Read() {
    Space();
    if (i >= s.size()) return errors::Fail(Eof());
    // Every value counts, scalars included, so 9999 nested arrays around a number just fit. Error
    // returns skip the matching decrement, which does no harm because any error ends the whole
    // read.
    if (++depth > 10000) return errors::Fail("exceeded max depth");
    char c = s[i];
    errors::Result<Value> out = Value();
    if (c == '{') {
      ++i;
      ValueMap m;
      Space();
      if (i >= s.size()) return errors::Fail(Eof());
      if (s[i] == '}') {
        ++i;
      } else {
        while (true) {
          Space();
          if (i >= s.size()) return errors::Fail(Eof());
          // Reached after a comma as well, so a trailing comma as in {"a":1,} fails here on the
          // brace.
          if (s[i] != '"') return errors::Fail(Bad("looking for beginning of object key string"));
          auto key = String();
          if (!key) return errors::Fail(key.error());
          Space();
          if (i >= s.size()) return errors::Fail(Eof());
          if (s[i] != ':') return errors::Fail(Bad("after object key"));
          ++i;
          auto v = Read();
          if (!v) return v;
          // With duplicate keys the last value wins: {"a":1,"a":2} yields 2.
          m[*key] = std::move(*v);
          Space();
          if (i >= s.size()) return errors::Fail(Eof());
          if (s[i] == ',') {
            ++i;
            continue;
          }
          if (s[i] == '}') {
            ++i;
            break;
          }
          return errors::Fail(Bad("after object key:value pair"));
        }
      }
      out = Value::NewMap(Elem::kAny, std::move(m));
    } else if (c == '[') {
      ++i;
      ValueList l;
      Space();
      if (i >= s.size()) return errors::Fail(Eof());
      if (s[i] == ']') {
        ++i;
      } else {
        while (true) {
          // The closing bracket is not tested after a comma, so in [1,] this call meets it and
          // fails looking for a value.
          auto v = Read();
          if (!v) return v;
          l.push_back(std::move(*v));
          Space();
          if (i >= s.size()) return errors::Fail(Eof());
          if (s[i] == ',') {
            ++i;
            continue;
          }
          if (s[i] == ']') {
            ++i;
            break;
          }
          return errors::Fail(Bad("after array element"));
        }
      }
      out = Value::NewList(Elem::kAny, std::move(l));
    } else if (c == '"') {
      auto str = String();
      if (!str) return errors::Fail(str.error());
      out = Value::String(std::move(*str));
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // A failure from Number or Literal is stored in out like a value and reaches the caller
      // through the common return.
      out = Number();
    } else if (c == 't') {
      out = Literal("true", Value::Bool(true));
    } else if (c == 'f') {
      out = Literal("false", Value::Bool(false));
    } else if (c == 'n') {
      out = Literal("null", Value::Nil());
    } else {
      return errors::Fail(Bad("looking for beginning of value"));
    }
    --depth;
    return out;
  }
};

}  // namespace jsonfn

errors::Result<std::string> WriteJSON(const Value& v, int indent, bool escape_html) {
  std::string out;
  if (auto st = jsonfn::Write(out, v, indent, 0, escape_html); !st) return errors::Fail(st.error());
  return out;
}

// The string behind type_error is written only when a number did not fit and is not cleared
// otherwise, so callers should pass it in empty.
errors::Result<Value> ReadJSON(std::string_view text, std::string* type_error) {
  jsonfn::Reader r{text};
  auto v = r.Read();
  if (!v) return v;
  r.Space();
  // Only whitespace may follow the value; "1 2" fails on the '2'.
  if (r.i < text.size()) return errors::Fail(r.Bad("after top-level value"));
  if (!r.type_error.empty()) {
    if (!type_error) return errors::Fail(errors::Error(r.type_error));
    *type_error = r.type_error;
  }
  return v;
}

}  // namespace vuvedu::tmpl
