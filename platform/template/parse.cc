/*
 * Turns template source into a tree of nodes in two passes. The lexer cuts the text into items,
 * each a stretch of plain text or one action's tokens, applying trim markers and dropping comments
 * on the way. The parser then walks the items once by recursive descent, filling the caller's node
 * list and collecting named bodies separately. A lexing error travels as a token instead of ending
 * the work, so it surfaces only when the parser gets to it. The recursive methods share one
 * position, one stack of variable names and one range count, so whatever opens a scope has to
 * restore them.
 */
#include "platform/template/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/template/numbers.h"
#include "platform/template/text.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {
namespace {

// One lexical unit of an action. Text and value are copies, so a token does not depend on the
// source staying alive; line and col give where it starts, with col counted in bytes from 0.
struct Token {
  enum Kind {
    kLParen,
    kRParen,
    kPipe,
    kComma,
    kDeclare,
    kAssign,
    kString,
    kRawString,
    kChar,
    kNumber,
    kField,
    kDot,
    kVariable,
    kIdent,
    kPunct,
    kError,  // a lexing error (its text), in place of the rest of the tokens
    kEnd
  };
  Kind kind = kEnd;
  std::string text;   // as written
  std::string value;  // a string's value
  // The first token of an action counts as spaced too. The parser uses this to tell ".a.b" (one
  // operand) from ".a .b" (two).
  bool spaced = false;  // white space before it
  int line = 1, col = 0;
};

// For plain text, line is where the text began before any trimming, and tokens stays empty. For an
// action, line is that of its "{{", and col is the position just after the delimiter and any trim
// marker.
struct Item {
  bool is_text = true;
  std::string text;
  std::vector<Token> tokens;  // ends with kEnd, or with kError where lexing failed
  int line = 1, col = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the letter, digit or "_" at `i` of `in`, 0 for anything else (names are made
// of Unicode letters and digits).
std::size_t AlnumAt(std::string_view in, std::size_t i) {
  // Returning 0 past the end is what stops SkipAlnum at the end of the input.
  if (i >= in.size()) return 0;
  auto c = static_cast<unsigned char>(in[i]);
  if (c < 0x80) return std::isalnum(c) || c == '_' ? 1 : 0;
  std::size_t len = 0;
  char32_t r = DecodeRune(in, i, &len);
  return IsLetterRune(r) || IsDigitRune(r) ? len : 0;
}

std::size_t SkipAlnum(std::string_view in, std::size_t i) {
  while (std::size_t n = AlnumAt(in, i)) i += n;
  return i;
}

// A name, field or variable must be followed by white space, the end of the action or one of
// the characters that can join it to what comes next.
bool EndsWord(std::string_view in, std::size_t i) {
  // The end of input passes here, so that a name cut off by it is reported as an unclosed action
  // and not as a bad character.
  if (i >= in.size()) return true;
  char c = in[i];
  return IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == '(' || c == ')' ||
         in.substr(i, 2) == "}}";
}

// Names a character for an error message by its code point and itself: "&" gives U+0026 '&'. The
// index must lie inside the text.
std::string RuneName(std::string_view in, std::size_t i) {
  std::size_t len = 0;
  char32_t rune = DecodeRune(in, i, &len);
  std::string out = fmt::format("U+{:04X} '", static_cast<unsigned>(rune));
  AppendRune(out, rune);
  return out + "'";
}

// Reads the escapes of a quoted string or character constant body (Go's rules); false on a bad
// escape.
bool Unescape(std::string_view body, char quote, std::string& out) {
  // Decoded bytes are appended to out as they are read, so after a false return it may hold the
  // start of the value.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == quote) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'a':
        out += '\a';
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
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        // A literal may escape only its own quote: \' is refused in a string and \" in a character
        // constant.
        if (quote != '\'') return false;
        out += '\'';
        break;
      case '"':
        if (quote != '"') return false;
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = body[i] == 'x' ? 2 : body[i] == 'u' ? 4 : 8;
        // The last digit sits at i + n and must lie inside the body. For a body of \x4 the size is
        // 3, i is 1 and n is 2, so 3 is already past the end and the escape is refused.
        if (i + n >= body.size() + 0 && i + n > body.size() - 1) return false;
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          char h = body[i + k];
          if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
          // Eight hex digits are the most read here, which just fill 32 bits, so cp cannot
          // overflow. For "4a" it goes 4, then 4 * 16 + 10 = 74.
          cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                       ? h - '0'
                                                       : std::tolower(h) - 'a' + 10);
        }
        if (body[i] == 'x') {
          out += static_cast<char>(cp);
        } else {
          // Surrogate halves and numbers above 0x10FFFF are not characters in Unicode, so they
          // have no encoding to append.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
          AppendRune(out, cp);
        }
        // Leaves i on the last digit; the loop's own increment then steps past it. The octal case
        // below adds 2 for the same reason.
        i += n;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Octal escapes have exactly three digits, the first of them at i. \101 gives 1 * 64 + 0 *
        // 8 + 1 = 65, the letter A.
        if (i + 2 >= body.size()) return false;
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        // Three octal digits can reach 511, but the result has to fit one byte: \377 is 255 and
        // passes, \400 is 256 and fails.
        if (v > 255) return false;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Splits the source into items in a single forward pass. Only Advance moves pos, which keeps line
// and line_start in step with it; code that looks ahead does so with a local index and commits at
// the end.
struct Lexer {
  std::string_view name;
  std::string_view in;
  std::size_t pos = 0;
  int line = 1;
  std::size_t line_start = 0;
  std::vector<Item> items;

  // A lexing error ends the text's tokens. It takes the place of the token where it arose, so
  // that the parser reports it only if nothing before it fails first: the language reports
  // errors in the order of the text.
  errors::Status Stop(Item& item, bool spaced, int at_line, const std::string& msg) {
    Token error;
    error.kind = Token::kError;
    error.spaced = spaced;
    error.line = line;
    // The message names the line passed in, which callers set to the line of the action's "{{",
    // even when the bad token is several lines further down.
    error.text = fmt::format("template: {}:{}: {}", name, at_line, msg);
    item.tokens.push_back(std::move(error));
    items.push_back(std::move(item));
    // The status is a success although lexing stopped: ParseText must go on to the parser, which
    // finds the error token in its place.
    return {};
  }
  // For errors in a comment, where no action item exists yet. It builds one whose only token is
  // the error.
  errors::Status Stop(int at_line, const std::string& msg) {
    Item item{false, "", {}, at_line, 0};
    return Stop(item, true, at_line, msg);
  }

  // Moves forward to `to`, counting the newlines passed over. It cannot go back, and `to` must not
  // exceed the input's size.
  void Advance(std::size_t to) {
    for (; pos < to; ++pos)
      if (in[pos] == '\n') {
        ++line;
        line_start = pos + 1;
      }
  }

  int Col() const { return static_cast<int>(pos - line_start); }

  // Each round takes the text up to the next "{{" and then one comment or action. Text that is
  // empty, or empty after trimming, makes no item.
  errors::Status Run() {
    // Carries a closing "-}}" over to the next round, where the text to be trimmed is read.
    bool trim_next = false;
    while (pos < in.size()) {
      std::size_t open = in.find("{{", pos);
      std::size_t stop = open == std::string_view::npos ? in.size() : open;
      std::string t(in.substr(pos, stop - pos));
      int text_line = line;
      if (trim_next) {
        std::size_t k = 0;
        while (k < t.size() && IsSpace(t[k])) ++k;
        t.erase(0, k);
        trim_next = false;
      }
      // Goes over the untrimmed length, so that newlines removed by a trim marker still count in
      // later line numbers.
      Advance(stop);
      if (open == std::string_view::npos) {
        if (!t.empty()) items.push_back({true, std::move(t), {}, text_line, 0});
        break;
      }
      std::size_t p = open + 2;
      // The "-" is a trim marker only with white space after it. "{{- 3}}" trims and prints 3,
      // while "{{-3}}" is the number -3.
      bool trim_left = p + 1 < in.size() && in[p] == '-' && IsSpace(in[p + 1]);
      if (trim_left) {
        while (!t.empty() && IsSpace(t.back())) t.pop_back();
        p += 2;
      }
      if (!t.empty()) items.push_back({true, std::move(t), {}, text_line, 0});
      int action_line = line;
      // A comment has to start right after the delimiter or its trim marker. It leaves no item, so
      // the text on its two sides becomes separate items.
      if (in.substr(p, 2) == "/*") {
        std::size_t close = in.find("*/", p + 2);
        if (close == std::string_view::npos) return Stop(action_line, "unclosed comment");
        std::size_t r = close + 2;
        bool trim_right = false;
        if (r + 4 <= in.size() && IsSpace(in[r]) && in.substr(r + 1, 3) == "-}}") {
          trim_right = true;
          // Skips the one white space character and the "-", leaving r at "}}" for the check
          // below. Two spaces before "-}}" do not match and end in the error.
          r += 2;
        }
        if (in.substr(r, 2) != "}}")
          return Stop(action_line, "comment ends before closing delimiter");
        Advance(r + 2);
        trim_next = trim_right;
        continue;
      }
      Item item;
      item.is_text = false;
      item.line = action_line;
      Advance(p);
      item.col = Col();
      bool spaced = true;
      int depth = 0;
      for (;;) {
        if (pos >= in.size()) return Stop(item, spaced, action_line, "unclosed action");
        char c = in[pos];
        if (IsSpace(c)) {
          // White space has to be looked through as a whole before it is skipped, because what
          // follows decides its meaning: "-}}" closes the action and trims the next text, anything
          // else is a token marked as spaced.
          std::size_t r = pos;
          while (r < in.size() && IsSpace(in[r])) ++r;
          if (in.substr(r, 3) == "-}}") {
            Advance(r + 3);
            trim_next = true;
            break;
          }
          Advance(r);
          spaced = true;
          continue;
        }
        if (in.substr(pos, 2) == "}}") {
          // A parenthesis cannot stay open across the end of an action, so "}}" is only a close at
          // depth 0.
          if (depth > 0) return Stop(item, spaced, action_line, "unclosed left paren");
          Advance(pos + 2);
          break;
        }
        Token tok;
        tok.spaced = spaced;
        tok.line = line;
        tok.col = Col();
        spaced = false;
        std::size_t start = pos;
        if (c == '(') {
          tok.kind = Token::kLParen;
          ++depth;
          Advance(pos + 1);
        } else if (c == ')') {
          tok.kind = Token::kRParen;
          if (--depth < 0) return Stop(item, tok.spaced, action_line, "unexpected right paren");
          Advance(pos + 1);
        } else if (c == '|') {
          tok.kind = Token::kPipe;
          Advance(pos + 1);
        } else if (c == ',') {
          tok.kind = Token::kComma;
          Advance(pos + 1);
        } else if (c == ':') {
          if (pos + 1 >= in.size() || in[pos + 1] != '=')
            return Stop(item, tok.spaced, action_line, "expected :=");
          tok.kind = Token::kDeclare;
          Advance(pos + 2);
        } else if (c == '=') {
          tok.kind = Token::kAssign;
          Advance(pos + 1);
        } else if (c == '"') {
          std::size_t r = pos + 1;
          for (;; ++r) {
            if (r >= in.size() || in[r] == '\n')
              return Stop(item, tok.spaced, action_line, "unterminated quoted string");
            // Skips the escaped character with its backslash, so that \" does not end the string.
            // A newline is refused even behind a backslash; only raw strings may span lines.
            if (in[r] == '\\') {
              ++r;
              if (r >= in.size() || in[r] == '\n')
                return Stop(item, tok.spaced, action_line, "unterminated quoted string");
              continue;
            }
            if (in[r] == '"') break;
          }
          tok.kind = Token::kString;
          // The value holds the decoded string, while the token's text keeps the source spelling,
          // quotes included, for messages and for rebuilding the action.
          if (!Unescape(in.substr(pos + 1, r - pos - 1), '"', tok.value))
            return Stop(item, tok.spaced, action_line, "invalid syntax");
          Advance(r + 1);
        } else if (c == '`') {
          std::size_t close = in.find('`', pos + 1);
          if (close == std::string_view::npos)
            return Stop(item, tok.spaced, action_line, "unterminated raw quoted string");
          tok.kind = Token::kRawString;
          tok.value = std::string(in.substr(pos + 1, close - pos - 1));
          // Carriage returns are dropped from the value, so a raw string reads the same from a
          // file with either kind of line ending. The token's text still has them.
          std::erase(tok.value, '\r');
          Advance(close + 1);
        } else if (c == '\'') {
          // Only the closing quote is looked for here. The body is decoded in ReadNumber, so a
          // malformed constant is reported when the parser takes the token.
          std::size_t r = pos + 1;
          for (;; ++r) {
            if (r >= in.size() || in[r] == '\n')
              return Stop(item, tok.spaced, action_line, "unterminated character constant");
            if (in[r] == '\\') {
              ++r;
              continue;
            }
            if (in[r] == '\'') break;
          }
          tok.kind = Token::kChar;
          Advance(r + 1);
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+') && pos + 1 < in.size()) ||
                   (c == '.' && pos + 1 < in.size() &&
                    std::isdigit(static_cast<unsigned char>(in[pos + 1])))) {
          // A sign with anything behind it lands here too, so "-x" is reported as a bad number and
          // not as an operator before a name.
          std::size_t r = pos;
          // One number from r: sign, base prefix, digits, fraction, exponent and the "i" of an
          // imaginary part; false when a letter or digit follows it (taken into the error).
          auto scan = [&] {
            // Reads in[r] unchecked, so r must be inside the input at each call: the first starts
            // at the current character, the second is made only after a bounds test.
            if (in[r] == '+' || in[r] == '-') ++r;
            // These digits only mark how far the number runs. Whether it is well formed and fits
            // is left to ReadNumber.
            std::string_view digits = "0123456789_";
            bool hex = false;
            if (r + 1 < in.size() && in[r] == '0' && (in[r + 1] == 'x' || in[r + 1] == 'X')) {
              r += 2;
              digits = "0123456789abcdefABCDEF_";
              hex = true;
            } else if (r + 1 < in.size() && in[r] == '0' &&
                       (in[r + 1] == 'o' || in[r + 1] == 'O')) {
              r += 2;
              digits = "01234567_";
            } else if (r + 1 < in.size() && in[r] == '0' &&
                       (in[r + 1] == 'b' || in[r + 1] == 'B')) {
              r += 2;
              digits = "01_";
            }
            auto run = [&](std::string_view set) {
              while (r < in.size() && set.find(in[r]) != std::string_view::npos) ++r;
            };
            run(digits);
            if (r < in.size() && in[r] == '.') {
              ++r;
              run(digits);
            }
            // In hex "e" is a digit, so the exponent letter is "p". "0x1p-2" is read as the
            // prefix, the digit 1, "p", the sign and 2; the exponent's own digits are decimal in
            // either case.
            char exponent = hex ? 'p' : 'e';
            if (r < in.size() && std::tolower(static_cast<unsigned char>(in[r])) == exponent) {
              ++r;
              if (r < in.size() && (in[r] == '+' || in[r] == '-')) ++r;
              run("0123456789_");
            }
            if (r < in.size() && in[r] == 'i') ++r;
            if (std::size_t n = AlnumAt(in, r)) {
              // Takes just the one offending character into the message: "12ab" is reported as
              // "12a".
              r += n;
              return false;
            }
            return true;
          };
          bool ok = scan();
          // A sign right after a number makes a complex literal ("1+2i"), which must end in
          // "i"; it is read whole so that ReadNumber refuses it.
          if (ok && r < in.size() && (in[r] == '+' || in[r] == '-'))
            ok = scan() && in[r - 1] == 'i';
          if (!ok)
            return Stop(
                item, tok.spaced, action_line,
                fmt::format("bad number syntax: {}", gofmt::Quote(in.substr(pos, r - pos))));
          tok.kind = Token::kNumber;
          Advance(r);
        } else if (c == '.' || c == '$' || AlnumAt(in, pos)) {
          std::size_t r = SkipAlnum(in, c == '.' || c == '$' ? pos + 1 : pos);
          // ".x.y" comes out as two field tokens, the second not spaced, and Term joins them. A
          // "$" or "." with no name behind it is a token by itself: the root variable or the dot.
          tok.kind = c == '$'       ? Token::kVariable
                     : c != '.'     ? Token::kIdent
                     : r == pos + 1 ? Token::kDot
                                    : Token::kField;
          if (!EndsWord(in, r))
            return Stop(item, tok.spaced, action_line, "bad character " + RuneName(in, r));
          Advance(r);
        } else if (static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7F) {
          // Other ASCII punctuation is a token that no rule of the grammar takes.
          tok.kind = Token::kPunct;
          Advance(pos + 1);
        } else {
          return Stop(item, tok.spaced, action_line,
                      "unrecognized character in action: " + RuneName(in, pos));
        }
        // Cut after the branches above have moved pos to the token's end, so it covers exactly
        // what they consumed.
        tok.text = std::string(in.substr(start, pos - start));
        item.tokens.push_back(std::move(tok));
      }
      Token end;
      end.kind = Token::kEnd;
      // Takes the line where the action closed, which can be later than the item's own line.
      end.line = line;
      item.tokens.push_back(end);
      items.push_back(std::move(item));
    }
    return {};
  }
};

// The number a literal's text stands for, as the language reads it.
errors::Result<Number> ReadNumber(const Token& t) {
  // The result may be an integer, an unsigned integer and a float at once; each flag says that the
  // matching field holds the value.
  Number n;
  if (t.kind == Token::kChar) {
    std::string body = t.text.substr(1, t.text.size() - 2);
    std::string value;
    if (body.empty() || !Unescape(body, '\'', value))
      return errors::Fail("malformed character constant: {}", t.text);
    std::size_t len = 0;
    char32_t r = DecodeRune(value, 0, &len);
    // A \x escape stands for the byte's number, not for an encoded character, so it is read
    // directly: '\xff' is 255. Setting len to 1 keeps the size check below valid.
    bool escaped_byte = body[0] == '\\' && body.size() > 1 && body[1] == 'x';
    if (escaped_byte) {
      r = static_cast<unsigned char>(value[0]);
      len = 1;
    }
    // A constant holds one character: anything left over after the first decoded one, as in 'ab',
    // is an error.
    if (len != value.size()) return errors::Fail("malformed character constant: {}", t.text);
    n.is_char = n.is_int = n.is_uint = n.is_float = true;
    n.i = r;
    n.u = r;
    n.f = r;
    return n;
  }
  const std::string& text = t.text;
  // A trailing "i" marks an imaginary number, which is refused whether it stands alone or ends a
  // complex literal.
  if (!text.empty() && text.back() == 'i')
    return errors::Fail("illegal number syntax: {}", gofmt::Quote(text));
  if (auto u = ParseUnsigned(text)) {
    n.is_uint = true;
    n.u = *u;
  }
  if (auto i = ParseInteger(text, 0); i.ok) {
    n.is_int = true;
    n.i = i.value;
    // ParseUnsigned takes no sign, so "-0" and "+0" were refused above; zero is still a valid
    // unsigned value.
    if (n.i == 0) {
      n.is_uint = true;
      n.u = 0;
    }
  }
  // In hex "e" is a digit, so only "p" marks a float there: "0x1e" is the integer 30, while "1e3"
  // has float syntax.
  bool hex = text.find_first_of("xX") != std::string::npos;
  n.float_syntax = text.find_first_of(hex ? "pP" : ".eEpP") != std::string::npos;
  if (n.is_int) {
    // The conversion rounds once an integer needs more than the 53 bits a double holds exactly;
    // the integer field keeps the full value.
    n.is_float = true;
    n.f = static_cast<double>(n.i);
  } else if (n.is_uint) {
    n.is_float = true;
    n.f = static_cast<double>(n.u);
  } else if (auto f = ParseFloatText(text)) {
    // Reached when both integer readings failed but the text still reads as a float. Plain digits
    // such as 99999999999999999999 are then an integer too large for 64 bits, not a float.
    if (!n.float_syntax) return errors::Fail("integer overflow: {}", gofmt::Quote(text));
    n.is_float = true;
    n.f = *f;
    // A whole float also counts as an integer: "1e3" sets all three forms to 1000, "1.5" only the
    // float. The upper bound is exclusive because 2^63 is an exact double that does not fit, and
    // casting it would be undefined.
    if (!n.is_int && std::trunc(*f) == *f && *f >= -9223372036854775808.0 &&
        *f < 9223372036854775808.0) {
      n.is_int = true;
      n.i = static_cast<std::int64_t>(*f);
    }
    // The same for unsigned, up to 2^64. "1e19" is above the signed range and becomes unsigned
    // only; "-2.0" becomes signed only.
    if (!n.is_uint && std::trunc(*f) == *f && *f >= 0 && *f < 18446744073709551616.0) {
      n.is_uint = true;
      n.u = static_cast<std::uint64_t>(*f);
    }
  }
  if (!n.is_int && !n.is_uint && !n.is_float)
    return errors::Fail("illegal number syntax: {}", gofmt::Quote(text));
  return n;
}

// Walks the items with one method per construct. Methods entered from List find the keyword
// already consumed, and those that read a body get back the closing keyword with the rest of its
// action still to be checked.
struct Parser {
  std::string_view name;
  const Resolver& resolve;
  std::vector<Item>& items;
  std::vector<ParsedTemplate>& defines;
  ParseFacts* facts;
  std::size_t at = 0;  // current item
  // Points into an element of items, so that vector must not change while parsing runs.
  const std::vector<Token>* toks = nullptr;
  std::size_t ti = 0;
  // The opening line of the action entered last. Errors use it, so a mistake far down a long
  // action is reported at the action's start.
  int line = 1;
  // Counts the ranges around the current point within the same definition; break and continue need
  // it above 0.
  int range_depth = 0;
  int nesting = 0;  // parsing and execution recurse along the tree: its depth is bounded
  // A stack of the names in scope, with "$" at the bottom. Declarations push, and a scope ends by
  // cutting the stack back. A name may occur more than once.
  std::vector<std::string> vars{"$"};

  // Counts one level for as long as it lives, so early error returns give the level back too.
  // Controls and pipelines share the count: the 99th nested control has its pipeline at level 100,
  // which passes, while the 100th is refused at its own pipeline, level 101.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) { ++p.nesting; }
    ~Nest() { --p.nesting; }
    bool TooDeep() const { return p.nesting > 100; }
  };

  errors::Error Err(const std::string& msg) const {
    return errors::Error(fmt::format("template: {}:{}: {}", name, line, msg));
  }
  // A token that no rule takes here; a lexing error is reported once the parse reaches it.
  errors::Error Unexpected(const Token& t, std::string_view context) const {
    // The lexer already put the template's name and line into this text, so it must not go through
    // Err, which would add them again.
    if (t.kind == Token::kError) return errors::Error(t.text);
    return Err(fmt::format("unexpected {} in {}", Describe(t), context));
  }
  const Token& Peek() const { return (*toks)[ti]; }
  // Stays on the last token and returns it again, so Peek is valid however often the end is read.
  // The returned reference survives further calls, as the tokens themselves do not move.
  const Token& Next() { return (*toks)[ti < toks->size() - 1 ? ti++ : ti]; }

  static std::string TokenText(const Token& t) {
    switch (t.kind) {
      case Token::kLParen:
        return "(";
      case Token::kRParen:
        return ")";
      case Token::kPipe:
        return "|";
      case Token::kComma:
        return ",";
      case Token::kDeclare:
        return ":=";
      case Token::kAssign:
        return "=";
      case Token::kEnd:
        // The end token has no text of its own, so it is shown as the delimiter it stands for.
        return "}}";
      default:
        return t.text;
    }
  }

  // Words that only start or end a control action: never an operand.
  static bool IsKeyword(const Token& t) {
    static constexpr std::string_view kKeywords[] = {
        "block", "break", "continue", "define", "else", "end", "if", "range", "template", "with"};
    if (t.kind != Token::kIdent) return false;
    // An identifier token has at least one character, so front() has something to read; comparing
    // it first saves most full comparisons.
    for (std::string_view k : kKeywords)
      if (k.front() == t.text.front() && k == t.text) return true;
    return false;
  }

  static bool StartsOperand(const Token& t) {
    switch (t.kind) {
      case Token::kLParen:
      case Token::kString:
      case Token::kRawString:
      case Token::kChar:
      case Token::kNumber:
      case Token::kField:
      case Token::kDot:
      case Token::kVariable:
        return true;
      case Token::kIdent:
        // "true", "false" and "nil" are identifiers that pass here; Term tells them from function
        // names.
        return !IsKeyword(t);
      default:
        return false;
    }
  }

  // What the language calls a token in "unexpected" errors.
  static std::string Describe(const Token& t) {
    // Keywords and the dot are shown in angle brackets, as in <end> or <.>, and other tokens in
    // quotes.
    if (t.kind == Token::kDot || IsKeyword(t)) return "<" + t.text + ">";
    switch (t.kind) {
      case Token::kNumber:
      case Token::kString:
      case Token::kRawString:
      case Token::kChar:
        return gofmt::Quote(t.text);
      default:
        return gofmt::Quote(TokenText(t));
    }
  }

  bool HasVar(const std::string& v) const {
    return std::find(vars.begin(), vars.end(), v) != vars.end();
  }

  // Reads one operand together with the fields attached to it. The token is consumed before its
  // kind is known, so a failure here leaves the position behind it; parsing does not resume after
  // an error.
  errors::Result<Operand> Term() {
    const Token& t = Next();
    Operand op;
    op.line = t.line;
    op.col = t.col;
    op.text = TokenText(t);
    switch (t.kind) {
      case Token::kDot:
        op.kind = Operand::kDot;
        break;
      case Token::kField:
        op.kind = Operand::kField;
        op.fields.push_back(t.text.substr(1));
        break;
      case Token::kVariable:
        // A pipeline's own declarations are pushed only after it has been read, so a new variable
        // cannot be used in the expression that declares it.
        if (!HasVar(t.text)) return errors::Fail(Err(fmt::format("undefined variable {:?}", t.text)));
        op.kind = Operand::kVariable;
        op.name = t.text;
        break;
      case Token::kString:
      case Token::kRawString:
        op.kind = Operand::kString;
        op.str = t.value;
        break;
      case Token::kNumber:
      case Token::kChar: {
        auto n = ReadNumber(t);
        if (!n) return errors::Fail(Err(n.error().message()));
        op.kind = Operand::kNumber;
        op.number = *n;
        break;
      }
      case Token::kIdent:
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::kBool;
          op.boolean = t.text == "true";
        } else if (t.text == "nil") {
          op.kind = Operand::kNil;
        } else {
          // Functions are resolved while parsing, so an unknown name fails the whole template even
          // in a branch that would not run.
          if (!resolve(t.text, op.function))
            return errors::Fail(Err(fmt::format("function {:?} not defined", t.text)));
          op.kind = Operand::kIdentifier;
          op.name = t.text;
          // Records each use, so a function called twice is listed twice. The caller may pass no
          // facts at all.
          if (facts) facts->functions.push_back(t.text);
        }
        break;
      case Token::kLParen: {
        auto pipe = ParsePipe("parenthesized pipeline", Token::kRParen, false);
        if (!pipe) return errors::Fail(pipe.error());
        // ParsePipe also stops at the end of the action, so what follows has to be checked to be
        // the closing parenthesis.
        if (Next().kind != Token::kRParen) return errors::Fail(Err("unclosed left paren"));
        op.kind = Operand::kPipe;
        op.pipe = std::make_shared<Pipe>(std::move(*pipe));
        // Built from the parsed pieces and not the source, so spacing is normalized: "( .x|f )"
        // becomes "(.x | f)".
        op.text = "(" + op.pipe->text + ")";
        break;
      }
      default:
        return errors::Fail(Unexpected(t, "operand"));
    }
    // Only fields written without a space belong to this operand. With a space, the field is left
    // for the caller as the next argument.
    if (Peek().kind == Token::kField && !Peek().spaced) {
      int chain_line = Peek().line, chain_col = Peek().col;
      std::vector<std::string> more;
      while (Peek().kind == Token::kField && !Peek().spaced) more.push_back(Next().text.substr(1));
      switch (op.kind) {
        case Operand::kField:
        case Operand::kVariable:
          // Fields and variables carry their own path, so ".a.b" stays one operand with the fields
          // a and b. Its position moves to the first joined field.
          for (auto& f : more) {
            op.fields.push_back(f);
            op.text += "." + f;
          }
          op.line = chain_line;
          op.col = chain_col;
          break;
        case Operand::kBool:
        case Operand::kString:
        case Operand::kNumber:
        case Operand::kNil:
        case Operand::kDot:
          return errors::Fail(Err(fmt::format("unexpected . after term {:?}", op.text)));
        // Functions and parenthesized pipelines get a separate chain node: "(f .x).Name" keeps the
        // pipeline as the thing whose field is taken.
        default: {
          Operand chain;
          chain.kind = Operand::kChain;
          chain.line = chain_line;
          chain.col = chain_col;
          chain.fields = std::move(more);
          // Has to be copied before op is moved into the chain's base below.
          chain.text = op.text;
          for (auto& f : chain.fields) chain.text += "." + f;
          if (op.kind == Operand::kPipe) {
            chain.pipe = op.pipe;
          } else {
            chain.base = std::make_shared<Operand>(std::move(op));
          }
          return chain;
        }
      }
    }
    return op;
  }

  // Reads an optional declaration and the commands separated by "|". The closing token is left
  // unread, for the caller to check.
  errors::Result<Pipe> ParsePipe(std::string_view context, Token::Kind end, bool allow_decl,
                                 bool in_range = false) {
    Nest nest(*this);
    if (nest.TooDeep()) return errors::Fail(Err("template nests too deeply"));
    Pipe pipe;
    pipe.line = Peek().line;
    pipe.col = Peek().col;
    if (allow_decl && Peek().kind == Token::kVariable) {
      // A leading variable may be a declaration or just an operand; which one shows only at the
      // token after it. In "{{$x | f}}" no ":=" or "=" follows, so the position returns here and
      // $x is read again as an operand.
      std::size_t save = ti;
      std::vector<std::string> declared{Next().text};
      // Two variables are allowed only for range, as in "range $i, $v := .list".
      if (Peek().kind == Token::kComma && in_range) {
        Next();
        if (Peek().kind == Token::kEnd) return errors::Fail(Err("missing value for range"));
        if (Peek().kind != Token::kVariable)
          return errors::Fail(Err("range can only initialize variables"));
        declared.push_back(Next().text);
        if (Peek().kind == Token::kComma)
          return errors::Fail(Err("too many declarations in range"));
      } else if (Peek().kind == Token::kComma) {
        return errors::Fail(Err(fmt::format("too many declarations in {}", context)));
      }
      if (Peek().kind == Token::kDeclare || Peek().kind == Token::kAssign) {
        pipe.assign = Next().kind == Token::kAssign;
        pipe.decl = std::move(declared);
      } else {
        ti = save;
      }
    }
    for (;;) {
      // A "|" right before the end leaves an empty last command, which the language drops.
      if (Peek().kind == end || Peek().kind == Token::kEnd) {
        if (pipe.cmds.empty())
          return errors::Fail(Err(fmt::format("missing value for {}", context)));
        break;
      }
      if (!StartsOperand(Peek())) return errors::Fail(Unexpected(Peek(), context));
      Command cmd;
      cmd.line = Peek().line;
      cmd.col = Peek().col;
      for (;;) {
        auto op = Term();
        if (!op) return errors::Fail(op.error());
        if (!cmd.text.empty()) cmd.text += ' ';
        cmd.text += op->text;
        cmd.args.push_back(std::move(*op));
        const Token& next = Peek();
        // The end of the action stops a command even inside parentheses, which lets Term report
        // the missing one.
        if (next.kind == Token::kPipe || next.kind == end || next.kind == Token::kEnd) break;
        // Operands stand apart: "upper(.s)" and "1.2.3" are not calls or chains.
        if (!next.spaced || !StartsOperand(next)) return errors::Fail(Unexpected(next, "operand"));
      }
      pipe.cmds.push_back(std::move(cmd));
      if (Peek().kind != Token::kPipe) break;
      Next();
    }
    // Only a function, method or field can take a piped value; judged once the whole
    // pipeline has been read.
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      // Each command has at least one operand by now, so args[0] exists. Stages count from 1: in
      // ".x | 3" the number is at index 1 and is reported as stage 2.
      auto k = pipe.cmds[i].args[0].kind;
      if (k == Operand::kBool || k == Operand::kNil || k == Operand::kNumber ||
          k == Operand::kString || k == Operand::kDot)
        return errors::Fail(Err(fmt::format("non executable command in pipeline stage {}", i + 1)));
    }
    // Rebuilds the pipeline in one normal form, such as "$x := .a | f". TemplateCall puts this
    // text into the node's source.
    for (std::size_t i = 0; i < pipe.decl.size(); ++i) {
      if (i > 0) pipe.text += ", ";
      pipe.text += pipe.decl[i];
    }
    if (!pipe.decl.empty()) pipe.text += pipe.assign ? " = " : " := ";
    for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
      if (i > 0) pipe.text += " | ";
      pipe.text += pipe.cmds[i].text;
    }
    return pipe;
  }

  // Parses the rest of the current action as a pipeline that must fill it.
  errors::Result<std::shared_ptr<Pipe>> ActionPipe(std::string_view context,
                                                   bool allow_decl = true, bool in_range = false) {
    if (Peek().kind == Token::kEnd)
      return errors::Fail(Err(fmt::format("missing value for {}", context)));
    auto pipe = ParsePipe(context, Token::kEnd, allow_decl, in_range);
    if (!pipe) return errors::Fail(pipe.error());
    if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), context));
    return std::make_shared<Pipe>(std::move(*pipe));
  }

  // Makes an action current: its tokens from the first one, and its line for errors.
  void Enter(const Item& item) {
    toks = &item.tokens;
    ti = 0;

    line = item.line;
  }

  // Parses nodes until an action whose keyword is in `stops`; returns that keyword ("" at the
  // end of input) and leaves the stop action's tokens current.
  errors::Result<std::string> List(NodeList& out, std::initializer_list<std::string_view> stops,
                                   bool top) {
    while (at < items.size()) {
      // The index is shared by the whole recursion, so a nested body continues where its opener
      // stopped and the outer list resumes after the nested end.
      const Item& item = items[at++];
      if (item.is_text) {
        Node n;
        n.kind = Node::kText;
        n.text = item.text;
        n.line = item.line;
        out.push_back(std::move(n));
        continue;
      }
      Enter(item);
      const Token& first = Peek();
      std::string kw = first.kind == Token::kIdent ? first.text : "";
      for (auto s : stops)
        if (kw == s) {
          // Consumes the keyword, so that the caller sees what follows it, such as the "if" of
          // "else if".
          Next();
          return kw;
        }
      if (kw == "end" || kw == "else") {
        // The action's own form is judged before its place.
        Next();
        // "else if" and "else with" are well formed, so here they are reported as misplaced, not
        // as an unexpected token.
        bool chained = kw == "else" && Peek().kind == Token::kIdent &&
                       (Peek().text == "if" || Peek().text == "with");
        if (!chained && Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), kw));
        // The format string doubles its braces, so the message reads "unexpected {{end}}".
        return errors::Fail(Err(fmt::format("unexpected {{{{{}}}}}", kw)));
      }
      if (first.kind == Token::kEnd) return errors::Fail(Err("missing value for command"));
      Node n;
      n.line = first.line;
      n.col = first.col;
      if (kw == "if" || kw == "with" || kw == "range") {
        Next();
        auto st = Control(kw, n);
        if (!st) return errors::Fail(st.error());
      } else if (kw == "template") {
        Next();
        auto st = TemplateCall(n, "template clause");
        if (!st) return errors::Fail(st.error());
      } else if (kw == "define" || kw == "block") {
        // A define may stand only in the outermost list, while a block may be nested.
        if (kw == "define" && !top) return errors::Fail(Err("unexpected <define> in command"));
        Next();
        auto st = Define(kw == "block", n);
        if (!st) return errors::Fail(st.error());
        // A define leaves nothing in the tree where it stands, as its body went to the list of
        // definitions. A block goes on and adds its node, which calls the body in place.
        if (kw == "define") continue;
      } else if (kw == "break" || kw == "continue") {
        Next();
        if (range_depth == 0)
          return errors::Fail(Err(fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw)));
        if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), "{{" + kw + "}}"));
        n.kind = kw == "break" ? Node::kBreak : Node::kContinue;
      } else {
        n.kind = Node::kAction;
        auto pipe = ActionPipe("command");
        if (!pipe) return errors::Fail(pipe.error());
        n.pipe = *pipe;
        // Names declared with ":=" are visible to the nodes after this one until the enclosing
        // body ends. An assignment with "=" adds no name.
        for (const auto& v : n.pipe->decl)
          if (!n.pipe->assign) vars.push_back(v);
      }
      out.push_back(std::move(n));
    }
    // Input ran out while a body was still waiting for its end. Only the outermost list is called
    // without stop words and may finish this way.
    if (stops.size() > 0) return errors::Fail(Err("unexpected EOF"));
    return std::string();
  }

  // Parses if, with and range from the pipeline up to and including the matching end.
  errors::Status Control(const std::string& kw, Node& n) {
    Nest nest(*this);
    if (nest.TooDeep()) return errors::Fail(Err("template nests too deeply"));
    n.kind = kw == "if" ? Node::kIf : kw == "with" ? Node::kWith : Node::kRange;
    // Taken before the pipeline is read, so that cutting back to it drops the pipeline's variables
    // along with those of the body.
    std::size_t mark = vars.size();
    auto pipe = ActionPipe(kw, true, n.kind == Node::kRange);
    if (!pipe) return errors::Fail(pipe.error());
    n.pipe = *pipe;
    for (const auto& v : n.pipe->decl)
      if (!n.pipe->assign) vars.push_back(v);
    if (n.kind == Node::kRange) ++range_depth;
    n.list = std::make_shared<NodeList>();
    auto stop = List(*n.list, {"end", "else"}, false);
    // Lowered before the else part is read: the else of a range is not in its loop, so a break
    // there belongs to an outer range or is an error.
    if (n.kind == Node::kRange) --range_depth;
    if (!stop) return errors::Fail(stop.error());
    vars.resize(mark);
    if (*stop == "end") {
      if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), "end"));
      return {};
    }
    n.else_list = std::make_shared<NodeList>();
    // An if continues only with "else if" and a with only with "else with"; a range takes neither.
    if (n.kind != Node::kRange && Peek().kind == Token::kIdent && Peek().text == kw) {
      // "else if" / "else with": a nested control that shares this one's end.
      Node nested;
      nested.line = Peek().line;
      nested.col = Peek().col;
      Next();
      auto st = Control(kw, nested);
      if (!st) return errors::Fail(st.error());
      n.else_list->push_back(std::move(nested));
      // The nested control has already consumed the one end they share, so reading on would take
      // the end of an enclosing control.
      return {};
    }
    if (Peek().kind == Token::kIdent && (Peek().text == "if" || Peek().text == "with"))
      return errors::Fail(Unexpected(Peek(), "input"));  // a chain this control does not take
    if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), "else"));
    // Only "end" stops this list, so a second else in the same control is reported as unexpected.
    auto stop2 = List(*n.else_list, {"end"}, false);
    if (!stop2) return errors::Fail(stop2.error());
    vars.resize(mark);
    if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), "end"));
    return {};
  }

  // Reads the name, which must be a string literal, and an optional pipeline without declarations;
  // with none given, the node's pipe stays null. Also reads the head of a block, whose source
  // therefore says "template" as well.
  errors::Status TemplateCall(Node& n, std::string_view context) {
    const Token& t = Next();
    if (t.kind != Token::kString && t.kind != Token::kRawString)
      return errors::Fail(Unexpected(t, context));
    n.kind = Node::kTemplate;
    n.text = t.value;
    n.line = t.line;
    n.col = t.col;
    n.source = "{{template " + gofmt::Quote(n.text);
    if (Peek().kind != Token::kEnd) {
      auto pipe = ActionPipe(context, false);
      if (!pipe) return errors::Fail(pipe.error());
      n.pipe = *pipe;
      n.source += " " + n.pipe->text;
    }
    n.source += "}}";
    return {};
  }

  errors::Status Define(bool block, Node& n) {
    std::string what = block ? "block clause" : "define clause";
    std::string def_name;
    if (block) {
      auto st = TemplateCall(n, what);
      if (!st) return st;
      // A plain template call may leave out its argument, but a block may not.
      if (!n.pipe) return errors::Fail(Err("missing value for block clause"));
      def_name = n.text;
    } else {
      const Token& t = Next();
      if (t.kind != Token::kString && t.kind != Token::kRawString)
        return errors::Fail(Unexpected(t, what));
      def_name = t.value;
      if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), what));
    }
    auto body = std::make_shared<NodeList>();
    int saved = range_depth;
    // The body is a template of its own: it sees neither the variables around it nor a surrounding
    // range, so a break inside a block is refused even when the block stands in a range. Both are
    // put back before the result is checked.
    range_depth = 0;
    auto saved_vars = std::move(vars);
    vars = {"$"};
    auto stop = List(*body, {"end"}, false);
    vars = std::move(saved_vars);
    range_depth = saved;
    if (!stop) return errors::Fail(stop.error());
    if (Peek().kind != Token::kEnd) return errors::Fail(Unexpected(Peek(), "end"));
    // Added only once the body is complete, so blocks nested in it come earlier in the list.
    // Repeated names are not checked here and both are kept.
    defines.push_back({def_name, std::move(body)});
    return {};
  }
};

}  // namespace

// Fills body and defines as it goes, so after an error they may hold the part parsed before it.
errors::Status ParseText(std::string_view name, std::string_view text, const Resolver& resolve,
                         NodeList& body, std::vector<ParsedTemplate>& defines,
                         ParseFacts* facts) {
  Lexer lex{name, text};
  if (auto st = lex.Run(); !st) return st;
  // Holds references to the lexer's items and the caller's containers, so the lexer has to outlive
  // it. The nodes copy their text and do not depend on either afterwards.
  Parser p{name, resolve, lex.items, defines, facts};
  auto stop = p.List(body, {}, true);
  if (!stop) return errors::Fail(stop.error());
  return {};
}

}  // namespace vuvedu::tmpl
