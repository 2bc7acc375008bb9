/*
 * Reads a subset of block-style YAML into JSON and returns nullopt for text it does not handle,
 * which is left to the full parser. Split first cuts the text into indented lines, dropping blank
 * and comment lines. Block, Mapping and Sequence then call one another over those lines, sharing
 * the cursor pos_, while SplitKey and Scalar handle the text within one line. The result counts
 * only if the cursor has passed the last line.
 */
#include "util/yaml/block_reader.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/gofmt/rune.h"

namespace vuvedu::yaml::internal {
namespace {

using nlohmann::json;

// Nesting deeper than this is left to the full parser (and its own limit).
constexpr int kMaxBlockDepth = 200;

// The text is a view into the input of Read, which must stay alive while the lines are in use.
struct Line {
  int indent;
  std::string_view text;  // after the indentation, trailing blanks removed
};

// The dash must stand alone or be followed by a space, so "-5" is not an item.
bool IsSequenceItem(std::string_view text) {
  return !text.empty() && text[0] == '-' && (text.size() == 1 || text[1] == ' ');
}

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// True when what follows a quoted scalar is nothing or a comment.
bool OnlyCommentLeft(std::string_view rest) {
  std::string_view after = SkipBlanks(rest);
  // The size comparison demands a space before the '#': `"a" #x` passes, `"a"#x` does not.
  return after.empty() || (after[0] == '#' && after.size() < rest.size());
}

// Reads the quoted scalar at the start of `text` into `out`; `end` is the index after its
// closing quote. False for escapes left to the full parser and for an unclosed quote.
bool ReadQuoted(std::string_view text, std::string& out, size_t& end) {
  const char quote = text[0];
  size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        // A doubled quote stands for one quote: 'it''s' gives it's.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        end = i + 1;
        return true;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      end = i + 1;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    char e = text[i + 1];
    // Moves past the backslash and the escape letter, so for x, u and U the index is at the first
    // hex digit. Each `continue` in the switch resumes the while loop.
    i += 2;
    switch (e) {
      case '0':
        out.push_back('\0');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 'e':
        out.push_back('\x1b');
        continue;
      case ' ':
        out.push_back(' ');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'x':
      case 'u':
      case 'U': {
        // For example, \x41 takes two digits: 4 * 16 + 1 = 65, the letter A. Eight digits just
        // fill the 32 bits of `code`.
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > text.size()) return false;
        uint32_t code = 0;
        for (size_t k = 0; k < digits; ++k) {
          char h = text[i + k];
          uint32_t v = h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : 16;
          if (v == 16) return false;
          code = code * 16 + v;
        }
        // Surrogates and values above the Unicode range are not characters, so they are refused
        // before encoding.
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        gofmt::AppendRune(out, code);
        i += digits;
        continue;
      }
      default:
        return false;
    }
  }
  return false;
}

// A plain scalar may not start with an indicator.
bool IsPlainStart(std::string_view text) {
  char c = text[0];
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
  // These three may start a scalar only when a character other than a space follows: "-5" and ":x"
  // pass, "- x" does not. The text must not be empty.
  if (c == '-' || c == '?' || c == ':') return text.size() > 1 && text[1] != ' ';
  return true;
}

class BlockReader {
 public:
  // Works once per object, because lines_ and pos_ are not reset. Text with nothing but blanks and
  // comments gives null.
  std::optional<json> Read(std::string_view text) {
    if (!Split(text)) return std::nullopt;
    if (lines_.empty()) return json(nullptr);
    json out;
    // The first line's indentation sets the root level. In "  a: 1" followed by "b: 2" the root
    // mapping ends before b, the cursor stops short of the end and the text is refused.
    if (!Block(lines_[0].indent, 0, out) || pos_ != lines_.size()) return std::nullopt;
    return out;
  }

 private:
  bool Split(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
      for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        // Runs before comments are dropped, so a tab inside a comment also refuses the whole text.
        if (u < 0x20 || u >= 0x7f) return false;  // tabs, carriage returns, non-ASCII
      }
      size_t indent = 0;
      while (indent < line.size() && line[indent] == ' ') ++indent;
      std::string_view rest = TrimRight(line.substr(indent));
      // Stored lines therefore have non-empty text, which is why later code reads text[0] without
      // a check.
      if (rest.empty() || rest[0] == '#') continue;
      if (indent == 0) {
        if (rest[0] == '%') return false;
        // Directives and document markers count only in the first column; a marker must end the
        // line or be followed by a space.
        if ((rest.starts_with("---") || rest.starts_with("...")) &&
            (rest.size() == 3 || rest[3] == ' ')) {
          return false;
        }
      }
      lines_.push_back({static_cast<int>(indent), rest});
    }
    return true;
  }

  bool Block(int indent, int depth, json& out) {
    if (depth > kMaxBlockDepth) return false;
    if (IsSequenceItem(lines_[pos_].text)) return Sequence(indent, depth, out);
    return Mapping(indent, std::nullopt, depth, out);
  }

  // Splits "key: rest" into its key and the text after the colon.
  static bool SplitKey(std::string_view text, std::string& key, std::string_view& rest) {
    if (text[0] == '"' || text[0] == '\'') {
      size_t end = 0;
      if (!ReadQuoted(text, key, end)) return false;
      if (end >= text.size() || text[end] != ':') return false;
      if (end + 1 < text.size() && text[end + 1] != ' ') return false;
      rest = text.substr(end + 1);
      return true;
    }
    if (!IsPlainStart(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      // A '#' after a space starts a comment, so in "a #b: c" the colon does not make a key.
      if (text[i] == '#' && i > 0 && text[i - 1] == ' ') return false;
      // A colon splits only before a space or at the end: "a:b: c" gives the key text "a:b" and
      // the rest " c".
      if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
        std::string_view plain = TrimRight(text.substr(0, i));
        if (plain.empty()) return false;
        auto resolved = ResolvePlainKey(plain);
        if (!resolved) return false;
        key = std::move(*resolved);
        rest = text.substr(i + 1);
        return true;
      }
    }
    return false;
  }

  bool Scalar(std::string_view text, json& out) {
    char c = text[0];
    if (c == '"' || c == '\'') {
      std::string value;
      size_t end = 0;
      if (!ReadQuoted(text, value, end) || !OnlyCommentLeft(text.substr(end))) return false;
      out = std::move(value);
      return true;
    }
    if (c == '[' || c == '{') {
      // Only the empty collections [] and {} are read, with no space between the brackets.
      if (text.size() < 2 || text[1] != (c == '[' ? ']' : '}')) return false;
      if (!OnlyCommentLeft(text.substr(2))) return false;
      out = c == '[' ? json::array() : json::object();
      return true;
    }
    if (!IsPlainStart(text)) return false;
    size_t end = text.size();
    for (size_t i = 1; i < text.size(); ++i) {
      // In "8080 # port" the value ends before the comment and is trimmed to "8080"; "a#b" stays
      // whole.
      if (text[i] == '#' && text[i - 1] == ' ') {
        end = i;
        break;
      }
      if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) return false;
    }
    out = ResolvePlainScalar(TrimRight(text.substr(0, end)));
    // Infinities and NaN have no JSON form: the full parser reports them.
    return !out.is_number_float() || std::isfinite(out.get<double>());
  }

  // The value after "key:" or "- " when nothing follows on the line: a nested block, or null.
  bool NestedValue(int owner_indent, bool indentless_sequence, int depth, json& out) {
    // The cursor is already past the owner's line, so a deeper line here belongs to the owner's
    // value.
    if (pos_ < lines_.size() && lines_[pos_].indent > owner_indent) {
      return Block(lines_[pos_].indent, depth + 1, out);
    }
    // A mapping key may have its list at its own column. For a sequence item the flag is false,
    // since a dash there starts the next item and the current one is null.
    if (indentless_sequence && pos_ < lines_.size() && lines_[pos_].indent == owner_indent &&
        IsSequenceItem(lines_[pos_].text)) {
      return Sequence(owner_indent, depth + 1, out);
    }
    out = nullptr;
    return true;
  }

  // A scalar on the line of its key or dash: nothing may continue it on the next lines.
  bool InlineValue(std::string_view text, int owner_indent, json& out) {
    if (!Scalar(text, out)) return false;
    // A deeper next line, as in "a: b" followed by an indented "c", would continue the scalar, so
    // the text is refused.
    return pos_ >= lines_.size() || lines_[pos_].indent <= owner_indent;
  }

  // A mapping whose keys stand at `indent`; `first` is the text of its first entry when that
  // entry sits on a sequence item's line.
  bool Mapping(int indent, std::optional<std::string_view> first, int depth, json& out) {
    out = json::object();
    while (true) {
      std::string_view text;
      // For "- a: 1" the first entry is "a: 1" and `indent` is 2, so a following key must stand at
      // column 2. The cursor has already passed the dash's line.
      if (first) {
        text = *first;
        first.reset();
      } else {
        if (pos_ >= lines_.size() || lines_[pos_].indent < indent) break;
        // Reached when a nested block ends at a column between its own and this one: keys at 0,
        // then 4, then 2.
        if (lines_[pos_].indent > indent) return false;
        // The dash is left unread for the caller, which may be a sequence or, at the root, Read's
        // check for leftover lines.
        if (IsSequenceItem(lines_[pos_].text)) break;
        text = lines_[pos_++].text;
      }
      std::string key;
      std::string_view rest;
      if (!SplitKey(text, key, rest)) return false;
      rest = SkipBlanks(rest);
      json value;
      if (rest.empty() || rest[0] == '#') {
        if (!NestedValue(indent, true, depth, value)) return false;
      } else if (!InlineValue(rest, indent, value)) {
        return false;
      }
      out[std::move(key)] = std::move(value);
    }
    return true;
  }

  bool Sequence(int indent, int depth, json& out) {
    out = json::array();
    while (pos_ < lines_.size() && lines_[pos_].indent == indent &&
           IsSequenceItem(lines_[pos_].text)) {
      std::string_view after_dash = lines_[pos_++].text.substr(1);
      std::string_view rest = SkipBlanks(after_dash);
      // The column where the item's text starts: for "-   a: 1" at indent 2, it is 2 + 1 + 3 = 6.
      const int column = indent + 1 + static_cast<int>(after_dash.size() - rest.size());
      json item;
      std::string key;
      std::string_view unused;
      if (rest.empty() || rest[0] == '#') {
        if (!NestedValue(indent, false, depth, item)) return false;
      } else if (IsSequenceItem(rest)) {
        return false;
      } else if (SplitKey(rest, key, unused)) {
        // SplitKey serves only as a test here; Mapping splits the same text again. When it fails,
        // as for `- "a: b"`, the item is tried as a scalar.
        if (!Mapping(column, rest, depth + 1, item)) return false;
      } else if (!InlineValue(rest, indent, item)) {
        return false;
      }
      out.push_back(std::move(item));
    }
    // A line at the same or a smaller indent goes back to the caller: after "a:" and "- x", a line
    // "b: 2" continues the outer mapping. A deeper one fits no level.
    return pos_ >= lines_.size() || lines_[pos_].indent <= indent;
  }

  std::vector<Line> lines_;
  // Index of the next unread line; it only moves forward, so a line once taken is not read again.
  size_t pos_ = 0;
};

}  // namespace

std::optional<json> ReadBlockYAML(std::string_view text) { return BlockReader().Read(text); }

}  // namespace vuvedu::yaml::internal
