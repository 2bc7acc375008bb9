/*
 * Parses JSON with nlohmann's parser under a nesting limit and rewords its errors for a reader of
 * the text, then offers two ways to read members. ParseAs is the core: it replaces lone surrogate
 * escapes, runs the text through BoundedBuilder and returns the value, or an error worded by
 * SyntaxError; Parse, ParseOrdered and ParseStream rest on it. StringMember, ObjectMember and
 * ArrayMember report a member of the wrong type as an error, while the readers built on Find fall
 * back to a default. Pointers, references and views handed out point into the caller's value or
 * into shared constants that are never freed.
 */
#include "util/jsonread/jsonread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vuvedu::jsonread {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as word bytes keeps
  // such characters whole.
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

// The bare word around where the parser stopped (the byte at `at` or the one before it), or the
// character there when no word stands there, in single quotes; a long word is cut short.
std::string WordAt(std::string_view text, std::size_t at) {
  if (text.empty()) return "''";
  at = std::min(at, text.size() - 1);
  // The parser may stop on the character just after the bad word; stepping back one byte finds the
  // word itself.
  if (!IsWordByte(text[at]) && at > 0 && IsWordByte(text[at - 1])) --at;
  std::size_t begin = at, end = at + 1;
  if (IsWordByte(text[at])) {
    while (begin > 0 && IsWordByte(text[begin - 1])) --begin;
    while (end < text.size() && IsWordByte(text[end])) ++end;
  } else {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  constexpr std::size_t kMost = 40;
  std::string_view word = text.substr(begin, end - begin);
  if (word.size() <= kMost) return "'" + std::string(word) + "'";
  // Byte 40 is the first one dropped. If it continues a UTF-8 character, the cut moves back to
  // that character's first byte, so the quoted text does not end in half a character.
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(word.substr(0, cut)) + "...'";
}

// What the parser wanted where it stopped, by what it was reading there.
std::string_view Wanted(std::string_view context, std::string_view detail) {
  if (context == "object key") return "a quoted key";
  if (context == "object separator") return "':' after the key";
  if (context == "object") return "',' or '}'";
  if (context == "array") return "',' or ']'";
  if (detail.ends_with("; expected end of input")) return "the end of the text";
  return "a value";
}

// One of the parser's token names as a reader of the text knows it.
std::string_view TokenName(std::string_view token) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"string literal", "a string"}, {"number literal", "a number"},
      {"true literal", "true"},       {"false literal", "false"},
      {"null literal", "null"},       {"end of input", "the end of the text"}};
  for (const auto& [name, words] : kNames) {
    if (token == name) return words;
  }
  // Punctuation tokens such as '}' already read well and pass unchanged.
  return token;
}

// The parser's message (its "[json.exception.parse_error.101] parse error at line 1, column 3:
// syntax error while parsing object key - invalid literal; last read: '{no'; expected string
// literal") in the words of the program: "invalid JSON at line 1, column 3: expected a quoted
// key, found 'no'". `position` is the parser's count of the bytes it read.
std::string SyntaxError(std::string_view text, std::size_t position, std::string_view what) {
  if (std::all_of(text.begin(), text.end(), IsBlank)) return "invalid JSON: the text is empty";
  if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
    what.remove_prefix(pos + 2);
  }
  if (auto pos = what.find(": "); what.starts_with("parse error") && pos != what.npos) {
    what.remove_prefix(pos + 2);
  }
  // At the end of input the parser counts one read past the last byte, so position may be the
  // length plus 1; the clamp allows for that, and the view holds the bytes before the one it
  // stopped at.
  const std::string_view before = text.substr(0, std::min(position, text.size() + 1) - 1);
  const std::size_t newline = before.rfind('\n');
  const std::string where = fmt::format("invalid JSON at line {}, column {}",
                                        1 + std::count(before.begin(), before.end(), '\n'),
                                        newline == before.npos ? position : position - newline - 1);
  constexpr std::string_view kOverflow = "number overflow parsing ";
  // This message has no " - " part, so it is handled before the split below: 1e999 gives "the
  // number '1e999' is out of range".
  if (what.starts_with(kOverflow)) {
    return fmt::format("{}: the number {} is out of range", where, what.substr(kOverflow.size()));
  }
  constexpr std::string_view kSyntax = "syntax error while parsing ";
  const std::size_t dash = what.find(" - ");
  if (!what.starts_with(kSyntax) || dash == what.npos) return where + ": " + std::string(what);
  const std::string_view context = what.substr(kSyntax.size(), dash - kSyntax.size());
  std::string_view detail = what.substr(dash + 3);
  // Taken while detail still has its "; expected ..." ending, which Wanted looks at and the last
  // step cuts off.
  const std::string_view wanted = Wanted(context, detail);
  // A "last read" part means that the characters themselves formed no token; without it, a
  // well-formed token stood in the wrong place.
  if (auto last = detail.find("; last read: "); last != detail.npos) {
    std::string_view lexer = detail.substr(0, last);
    if (lexer == "invalid literal") {
      return fmt::format("{}: expected {}, found {}", where, wanted, WordAt(text, position - 1));
    }
    if (lexer == "invalid string: missing closing quote") {
      return where + ": a string is missing its closing quote";
    }
    std::string words(lexer);
    if (auto semicolon = words.find("; "); semicolon != words.npos) words[semicolon] = ':';
    return where + ": " + words;
  }
  constexpr std::string_view kUnexpected = "unexpected ";
  if (detail.starts_with(kUnexpected)) detail.remove_prefix(kUnexpected.size());
  // For [1 2] the detail "unexpected number literal; expected ']'" shrinks to "number literal",
  // and the result ends "expected ',' or ']', found a number". Without such an ending, find gives
  // npos and the whole detail stays.
  detail = detail.substr(0, detail.find("; expected "));
  return fmt::format("{}: expected {}, found {}", where, wanted, TokenName(detail));
}

// Builds the value as nlohmann's own parser does and stops at the first container past the
// limit, before it is built.
template <typename Json>
class BoundedBuilder {
 public:
  BoundedBuilder(Json& result, std::string_view text)
      : dom_(result, /*allow_exceptions=*/false), text_(text) {}

  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // Enter comes first, so a container past the limit never reaches dom_.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    // Undoes the count from Enter, so depth_ follows nesting and not the number of containers:
    // [[],[]] never goes past 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template because a syntax error and a number out of range arrive as different exception
  // types. The message is stored and false ends the parse; dom_ is not told.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    error_ = SyntaxError(text_, position, e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    // The top-level container is not held against the limit: kMaxDepth more may be open inside it,
    // and the next one stops the parse. The flag tells this stop from a syntax error, as no
    // message is set.
    if (++depth_ > kMaxDepth + 1) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string_view text_;
  int depth_ = 0;  // containers open, the top-level one counting 1
  bool too_deep_ = false;
  std::string error_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `pos`, or -1.
int EscapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    // For d83d the value runs 13, 216, 3459, 55357, which is 0xD83D.
    unit = unit * 16 + digit;
  }
  return unit;
}

// `text` with every escape of a lone surrogate rewritten as "\ufffd", or nothing when it has
// none. The parser refuses such escapes; the rewrite keeps the text's length, so that the
// positions its errors name stay right.
std::optional<std::string> WithoutLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t pos = text.find("\\u"); pos != std::string_view::npos;
       pos = text.find("\\u", pos + 1)) {
    // A backslash that an odd run of backslashes precedes is itself escaped.
    std::size_t run = 0;
    while (run < pos && text[pos - 1 - run] == '\\') ++run;
    if (run % 2 == 1) continue;
    const int unit = EscapedUnit(text, pos);
    // Also passes over -1, leaving a malformed escape for the parser to report at its place.
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit <= 0xDBFF) {
      const int next = EscapedUnit(text, pos + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        pos += 6;  // a pair
        continue;
      }
    }
    // Copied on the first hit, so text without lone surrogates is not duplicated. The search goes
    // on in the original, whose positions still match because six bytes replace six.
    if (!out) out.emplace(text);
    out->replace(pos, 6, "\\ufffd");
  }
  return out;
}

template <typename Json>
errors::Result<Json> ParseAs(std::string_view text) {
  // Must live until the parse is over, since text may be pointed at it.
  std::optional<std::string> rewritten = WithoutLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  Json result;
  bool ok;
  {
    BoundedBuilder<Json> builder(result, text);
    // sax_parse is strict by default, so text left over after the value is an error.
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (!ok) {
      // Asked first, because stopping for depth leaves error() empty.
      if (builder.too_deep()) return std::unexpected(ErrNestedTooDeeply());
      return errors::Fail(
          errors::Error(builder.error().empty() ? "invalid JSON" : builder.error()));
    }
  }
  return result;
}

}  // namespace

// Rewords nlohmann's messages about a wrong type: "cannot use at() with null" becomes "expected an
// object or an array, got null". A message of another shape comes back without its id prefix.
std::string LibraryMessage(std::string_view what) {
  if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
    what.remove_prefix(pos + 2);
  }
  // The type name nlohmann gives ends the message.
  static constexpr std::pair<std::string_view, std::string_view> kTypeErrors[] = {
      {"cannot use operator[] with a string argument with ", "an object"},
      {"cannot use operator[] with a numeric argument with ", "an array"},
      {"cannot use at() with ", "an object or an array"},
      {"cannot use value() with ", "an object"},
  };
  for (const auto& [start, wanted] : kTypeErrors) {
    if (what.starts_with(start)) {
      return fmt::format("expected {}, got {}", wanted, what.substr(start.size()));
    }
  }
  constexpr std::string_view kMust = "type must be ";
  constexpr std::string_view kBut = ", but is ";
  // "type must be string, but is number" becomes "expected string, got number".
  if (auto but = what.find(kBut); what.starts_with(kMust) && but != what.npos) {
    return fmt::format("expected {}, got {}", what.substr(kMust.size(), but - kMust.size()),
                       what.substr(but + kBut.size()));
  }
  return std::string(what);
}

const errors::Error& ErrNestedTooDeeply() {
  static const errors::Error* error =
      new errors::Error(errors::Error::Sentinel("JSON nested too deeply"));
  return *error;
}

// Returns the index just past the object or array that opens at pos, or npos if it never closes.
// Bracket kinds are not matched up, as the parser checks them later. In [1,"]"] the bracket within
// quotes is skipped and the result is 7.
std::size_t ValueEnd(std::string_view text, std::size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

errors::Result<nlohmann::json> Parse(std::string_view text) {
  return ParseAs<nlohmann::json>(text);
}

// Reads values that follow one another with or without blanks between them. On failure the values
// before it stay in the result, and failed_at is the byte offset where the bad one starts.
Stream ParseStream(std::string_view text) {
  auto skip_blanks = [&](std::size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
    return pos;
  };
  Stream out;
  for (std::size_t pos = skip_blanks(0); pos < text.size(); pos = skip_blanks(pos)) {
    if (text.substr(pos).starts_with("null")) {
      pos += 4;
      continue;
    }
    if (text[pos] != '{' && text[pos] != '[') {
      out.failed_at = pos;
      out.error = errors::Error("not an object or an array");
      return out;
    }
    // Unclosed: the parser says how the text ends.
    const std::size_t end = ValueEnd(text, pos);
    // The parser sees just this value, so a line and column in its message count from the value's
    // start, while failed_at counts from the start of text.
    auto value = Parse(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!value) {
      out.failed_at = pos;
      out.error = std::move(value.error());
      return out;
    }
    out.values.push_back(std::move(*value));
    // An unclosed value has already failed in Parse, so end is not npos here.
    pos = end;
  }
  return out;
}

errors::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseAs<nlohmann::ordered_json>(text);
}

namespace {

// The member `key` of `object`, or null when there is none (or it is null).
const nlohmann::json* PresentMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // A null member counts as absent here, unlike in Find, which returns it.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

errors::Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return errors::New("{}: expected {}, got {}", key, want, got.type_name());
}

}  // namespace

errors::Result<std::string> StringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = PresentMember(object, key);
  // Absence is no error: it reads as the empty string, so the caller cannot tell it from an empty
  // member.
  if (member == nullptr) return std::string();
  if (!member->is_string()) return std::unexpected(WrongType(key, "a string", *member));
  return member->get_ref<const std::string&>();
}

errors::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& object,
                                                   std::string_view key) {
  const nlohmann::json* member = PresentMember(object, key);
  if (member != nullptr && !member->is_object()) {
    return std::unexpected(WrongType(key, "an object", *member));
  }
  return member;
}

errors::Result<const nlohmann::json*> ArrayMember(const nlohmann::json& object,
                                                  std::string_view key) {
  const nlohmann::json* member = PresentMember(object, key);
  if (member != nullptr && !member->is_array()) {
    return std::unexpected(WrongType(key, "an array", *member));
  }
  return member;
}

// Readers that never fail: a member of the wrong shape reads as the empty value.

using nlohmann::json;

namespace {

// Allocated once and never deleted, so references to it stay valid for the whole run, static
// destruction included.
const json& EmptyObject() {
  static const json* const kEmpty = new json(json::object());
  return *kEmpty;
}

const json& EmptyArray() {
  static const json* const kEmpty = new json(json::array());
  return *kEmpty;
}

const json& Null() {
  static const json* const kNull = new json();
  return *kNull;
}

const json* StringAt(const json* found) {
  return found != nullptr && found->is_string() ? found : nullptr;
}

int64_t IntOf(const json* found, int64_t fallback) {
  if (found == nullptr) return fallback;
  // is_number_integer is true for unsigned values too, and those need the range check below.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<int64_t>();
  if (found->is_number_unsigned()) {
    auto u = found->get<uint64_t>();
    // 9223372036854775808 is one more than int64_t holds, so it gives the fallback instead of a
    // negative number.
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : fallback;
  }
  // Floats end here too: 1.0 is not taken as 1.
  return fallback;
}

}  // namespace

const json* Find(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* Find(const json& value, Path path) {
  // An empty path gives value itself. A step into something that is no object fails in Find, so
  // the loop needs no type check of its own.
  const json* at = &value;
  for (std::string_view key : path) {
    at = Find(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const json& Member(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr ? *found : Null();
}

const json& Member(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr ? *found : Null();
}

std::string AsString(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get_ref<const std::string&>() : std::string(fallback);
}

std::string String(const json& value, std::string_view key, std::string_view fallback) {
  const json* found = StringAt(Find(value, key));
  return found ? found->get_ref<const std::string&>() : std::string(fallback);
}

std::string String(const json& value, Path path, std::string_view fallback) {
  const json* found = StringAt(Find(value, path));
  return found ? found->get_ref<const std::string&>() : std::string(fallback);
}

// The view points into value and must not outlive it; a non-string gives an empty view.
std::string_view AsStringView(const json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

std::string_view StringView(const json& value, std::string_view key) {
  const json* found = StringAt(Find(value, key));
  return found ? std::string_view(found->get_ref<const std::string&>()) : std::string_view();
}

std::string_view StringView(const json& value, Path path) {
  const json* found = StringAt(Find(value, path));
  return found ? std::string_view(found->get_ref<const std::string&>()) : std::string_view();
}

bool Bool(const json& value, std::string_view key, bool fallback) {
  const json* found = Find(value, key);
  // Nothing is converted: 1 or the string "true" gives the fallback.
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

bool Bool(const json& value, Path path, bool fallback) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

int64_t Int(const json& value, std::string_view key, int64_t fallback) {
  return IntOf(Find(value, key), fallback);
}

int64_t Int(const json& value, Path path, int64_t fallback) {
  return IntOf(Find(value, path), fallback);
}

// A missing or mistyped member gives the shared empty object, so the caller can loop over the
// result without a check.
const json& Object(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr && found->is_object() ? *found : EmptyObject();
}

const json& Object(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_object() ? *found : EmptyObject();
}

const json& Array(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr && found->is_array() ? *found : EmptyArray();
}

const json& Array(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_array() ? *found : EmptyArray();
}

std::vector<std::string> Strings(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // Other items are dropped, so positions can shift: ["a",1,"b"] gives a and b.
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

std::vector<std::string> Strings(const json& value, std::string_view key) {
  return Strings(Array(value, key));
}

std::vector<std::string> Strings(const json& value, Path path) {
  return Strings(Array(value, path));
}

std::map<std::string, std::string> StringMap(const json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    // Members that are not strings are left out; the map orders the rest by key, whatever their
    // order in value.
    if (v.is_string()) out.emplace(k, v.get_ref<const std::string&>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const json& value, Path path) {
  return StringMap(Object(value, path));
}

}  // namespace vuvedu::jsonread
