// Decoding JSON text straight into records: one pass over the text, no intermediate JSON value.
// Free-form members and records with readers of their own still go through nlohmann::json, for
// their part of the text only.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pkg/codec/codec.h"
#include "pkg/codec/decoder.h"
#include "util/base64/base64.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::codec::internal {

using nlohmann::json;

// Where each JSON key of a record lands, inline members flattened.
struct TableBase::JSONIndex {
  // Describes how to reach one key's value: start at the outer record, apply Member for each link
  // of inline_chain in order, then for field. The descriptors are held by pointer, so the tables
  // they come from must stay alive and unchanged once the index is built.
  struct Entry {
    std::vector<const FieldDesc*> inline_chain;  // inline members to pass through
    const FieldDesc* field = nullptr;
  };
  std::vector<Entry> ordered;  // in table order, for the in-order fast path
  // Gives a position in `ordered`, not an entry, so a lookup can also move the fast path. The
  // views own no characters: the keys in the field descriptors must outlive the map.
  std::unordered_map<std::string_view, size_t> by_key;
  bool needs_value = false;  // an inline member has a reader of its own

  // Walks the table depth first, with `chain` holding the inline members open at this point; each
  // is pushed before the recursive call and popped after it. Fields a, an inline member holding b
  // and c, then d give the order a, b, c, d at positions 0 to 3.
  void Add(const TableBase& table, std::vector<const FieldDesc*>& chain) {
    for (const auto& f : table.fields()) {
      if (f.key.empty()) continue;
      if (f.inline_member) {
        const TableBase& inner = f.type->table();
        // Covers inline members at every depth. The outer table's own reader is not recorded here;
        // ReadRecord tests that separately.
        if (inner.json_reader) needs_value = true;
        chain.push_back(&f);
        Add(inner, chain);
        chain.pop_back();
        continue;
      }
      // When a key occurs twice, the first one met in the walk wins and the later one gets no
      // entry. The stored number is the size before the push, so it equals the position of the new
      // entry; the two containers must grow together.
      if (by_key.emplace(f.key, ordered.size()).second) ordered.push_back({chain, &f});
    }
  }
};

// Builds the index on the first call and returns the same one afterwards, with call_once keeping
// concurrent first calls from building it twice. Fields added to the table after that first call
// would not be seen.
const TableBase::JSONIndex& TableBase::json_index() const {
  std::call_once(data_->index_once, [this] {
    auto index = std::make_shared<JSONIndex>();
    std::vector<const FieldDesc*> chain;
    index->Add(*this, chain);
    data_->index = std::move(index);
  });
  return *data_->index;
}

namespace {

// The limit of every reader of outside JSON: a value may hold this many levels of nesting.
constexpr int kMaxDepth = jsonread::kMaxDepth;

// A forward-moving position in the text, which it does not own: the input must outlive the cursor
// and the views it hands out. Methods that can fail record the message in the Decoder and return
// false, and callers pass that straight up.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(p_ + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Returns NUL at the end of the input without moving past it. A NUL byte in the text looks the
  // same here, but neither can start a value, and Syntax tells them apart by position.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  // Skips leading whitespace even when the character does not match, which is harmless between
  // tokens but would be wrong inside a string.
  bool ConsumeIf(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  const char* pos() const { return p_; }

  // Reports the byte at p_, so a caller must leave p_ on the offending character for the offset to
  // be right. The debug format escapes quotes and control characters in the message.
  bool Syntax(Decoder& d, std::string_view what) {
    if (p_ >= end_) return d.Fail(fmt::format("unexpected end of JSON input ({})", what));
    return d.Fail(fmt::format("invalid character {:?} at offset {} ({})", std::string(1, *p_),
                              p_ - begin_, what));
  }

  bool Expect(char c, Decoder& d) {
    if (ConsumeIf(c)) return true;
    return Syntax(d, fmt::format("expected {:?}", std::string(1, c)));
  }

  // Does not look at the byte after the word. For "nullx" it succeeds and leaves the x, which the
  // caller then rejects where it expects a comma, a closing bracket or the end.
  bool Literal(std::string_view word, Decoder& d) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size())) {
      return Syntax(d, "looking for a value");
    }
    p_ += word.size();
    return true;
  }

  // The name of the JSON type of the next value, for messages.
  std::string_view NextType() {
    // The default is right only when a value is known to start here, so callers test IsValueStart
    // first.
    switch (Peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "boolean";
      case 'n': return "null";
      default: return "number";
    }
  }

  // A string; `view` points into the input when there are no escapes, else into `scratch`.
  bool String(std::string_view& view, std::string& scratch, Decoder& d) {
    return ReadString<true>(view, scratch, d);
  }
  // A string checked as String checks it, its text not kept.
  bool SkipString(Decoder& d) {
    std::string_view view;
    std::string none;
    return ReadString<false>(view, none, d);
  }

  template <bool kKeep>
  static void Put(std::string& out, char c) {
    if constexpr (kKeep) out.push_back(c);
  }

  // Tries to find the closing quote without copying, and switches to the slower loop at the first
  // escape. With kKeep the resulting view may point into `scratch`, so it holds only until that
  // string is changed or reused. Without kKeep the same checks run but the text is not collected.
  template <bool kKeep>
  bool ReadString(std::string_view& view, std::string& scratch, Decoder& d) {
    if (Peek() != '"') return Syntax(d, "expected a string");
    ++p_;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ < end_ && *p_ == '"') {
      view = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    // Carries over the plain bytes already passed, and drops whatever an earlier string left in
    // `scratch`.
    if constexpr (kKeep) scratch.assign(start, p_);
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        ++p_;
        if constexpr (kKeep) view = scratch;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Syntax(d, "control character in string");
      if (c != '\\') {
        // The run of plain bytes up to the next quote, escape or control byte, at once.
        const char* run = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
          ++p_;
        }
        if constexpr (kKeep) scratch.append(run, p_);
        continue;
      }
      // This leaves the loop, not the switch below, so a backslash as the last byte is reported as
      // an unterminated string.
      if (++p_ >= end_) break;
      switch (char e = *p_++) {
        case '"':
        case '\\':
        case '/':
          Put<kKeep>(scratch, e);
          break;
        case 'b':
          Put<kKeep>(scratch, '\b');
          break;
        case 'f':
          Put<kKeep>(scratch, '\f');
          break;
        case 'n':
          Put<kKeep>(scratch, '\n');
          break;
        case 'r':
          Put<kKeep>(scratch, '\r');
          break;
        case 't':
          Put<kKeep>(scratch, '\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Syntax(d, "invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            const char* save = p_;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, Hex4(lo)) &&
                lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          if constexpr (kKeep) AppendUTF8(scratch, cp);
          break;
        }
        default:
          // The switch has already stepped past the letter; go back so that the error names it and
          // not the byte after it.
          --p_;
          return Syntax(d, "invalid escape in string");
      }
    }
    return Syntax(d, "unterminated string");
  }

  // A number token, checked against the JSON grammar.
  bool Number(std::string_view& token, bool& integral, Decoder& d) {
    SkipSpace();
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    // A leading zero ends the integer part, as JSON requires. From 01 the token is just 0, and the
    // 1 left behind makes the caller fail.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return Syntax(d, "looking for a value");
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax(d, "in a number");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax(d, "in a number");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    token = std::string_view(start, p_ - start);
    return true;
  }

  // Skips one value, checking its syntax.
  bool Skip(Decoder& d, int depth = 0) {
    // Checked on entry, before any further recursion, so that deeply nested input ends in an error
    // instead of exhausting the call stack.
    if (depth > kMaxDepth) return d.Fail("JSON nested too deeply");
    std::string_view view;
    switch (Peek()) {
      case '"':
        return SkipString(d);
      case 't': return Literal("true", d);
      case 'f': return Literal("false", d);
      case 'n': return Literal("null", d);
      case '{': {
        ++p_;
        if (ConsumeIf('}')) return true;
        do {
          // After a comma another key is required, so a trailing comma as in {"a":1,} fails in
          // SkipString.
          if (!SkipString(d) || !Expect(':', d) || !Skip(d, depth + 1)) return false;
        } while (ConsumeIf(','));
        return Expect('}', d);
      }
      case '[': {
        ++p_;
        if (ConsumeIf(']')) return true;
        do {
          if (!Skip(d, depth + 1)) return false;
        } while (ConsumeIf(','));
        return Expect(']', d);
      }
      default: {
        bool integral;
        return Number(view, integral, d);
      }
    }
  }

  // The text of the next value, found at nesting level `depth`.
  bool Span(std::string_view& span, Decoder& d, int depth) {
    // Whitespace is skipped before the start is taken, and Skip stops right behind the value, so
    // the span has no surrounding whitespace.
    SkipSpace();
    const char* start = p_;
    if (!Skip(d, depth)) return false;
    span = std::string_view(start, p_ - start);
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Advances p_ as it reads, also when it meets a bad digit, so a caller that wants to carry on
  // after a failure must restore the position.
  bool Hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  // Expects a code point that is not a surrogate; ReadString has replaced lone ones by U+FFFD. For
  // example 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

bool WrongType(Cursor& c, Decoder& d, std::string_view want) {
  return d.Fail(fmt::format("expected {}, got {}", want, c.NextType()));
}

template <typename I>
bool ParseInt(std::string_view token, I* out, Decoder& d) {
  int64_t s = 0;
  uint64_t u = 0;
  bool negative = !token.empty() && token[0] == '-';
  auto res = negative ? std::from_chars(token.data(), token.data() + token.size(), s)
                      : std::from_chars(token.data(), token.data() + token.size(), u);
  // Tested before the range error because from_chars moves past all the digits even on overflow:
  // 12a is invalid, while 99999999999999999999 is out of range. Empty text needs its own test,
  // since there the pointer already equals the end.
  if (res.ptr != token.data() + token.size() || token.empty()) {
    return d.Fail(fmt::format("invalid integer {:?}", token));
  }
  if (res.ec != std::errc()) return d.Fail(fmt::format("number {} out of range", token));
  if (negative) {
    if constexpr (std::is_unsigned_v<I>) {
      return d.Fail(fmt::format("number {} out of range", token));
    } else {
      if (s < std::numeric_limits<I>::min()) return d.Fail(fmt::format("number {} out of range", token));
      *out = static_cast<I>(s);
      return true;
    }
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
    return d.Fail(fmt::format("number {} out of range", token));
  }
  *out = static_cast<I>(u);
  return true;
}

template <typename I>
bool ReadInt(Cursor& c, I* out, Decoder& d) {
  char next = c.Peek();
  if (next == '"') {
    // Numbers quoted as text, as protobuf's JSON mapping writes 64-bit integers.
    std::string scratch;
    std::string_view text;
    if (!c.String(text, scratch, d)) return false;
    // Quoted text does not pass through Number, so from_chars alone decides: "007" is accepted,
    // while "1.5", "+5" and text with spaces are not.
    return ParseInt(text, out, d);
  }
  if (next != '-' && (next < '0' || next > '9')) return WrongType(c, d, "an integer");
  std::string_view token;
  bool integral;
  if (!c.Number(token, integral, d)) return false;
  // Goes by the spelling, not the value: 1.0 and 1e3 are refused too.
  if (!integral) return d.Fail("expected an integer, got number");
  return ParseInt(token, out, d);
}

bool ReadValue(const TypeInfo& t, Cursor& c, void* v, Decoder& d, int depth,
               bool skip_null_items = false);
bool IsValueStart(char c);

// Matches keys against the flattened index and writes each value in place, with ReadValue calling
// back here for nested records. Members whose keys are absent from the input keep what they held,
// and after a failure the members already decoded stay written.
bool ReadRecord(const TableBase& table, Cursor& c, void* rec, Decoder& d, int depth) {
  if (depth > kMaxDepth) return d.Fail("JSON nested too deeply");
  char next = c.Peek();
  if (!IsValueStart(next)) return c.Syntax(d, "looking for a value");
  // Null leaves the record as it was, and a table's own reader is not called for it.
  if (next == 'n') return c.Literal("null", d);
  const auto& index = table.json_index();
  // Such readers work on a parsed value, and an inline member's keys are mixed with those of the
  // outer record, so the whole object is cut out, parsed and handed over. Span gets `depth` so
  // that the nesting limit still counts from the top of the text.
  if (table.json_reader || index.needs_value) {
    std::string_view span;
    if (!c.Span(span, d, depth)) return false;
    auto value = jsonread::Parse(span);
    if (!value) return d.Fail("invalid JSON value");
    return ReadRecordFromValue(table, *value, rec, d);
  }
  if (next != '{') return WrongType(c, d, "an object");
  c.ConsumeIf('{');
  if (c.ConsumeIf('}')) return true;
  size_t expect = 0;
  std::string scratch;
  do {
    std::string_view key;
    if (!c.String(key, scratch, d) || !c.Expect(':', d)) return false;
    // Guesses that keys come in table order, which saves a hash lookup. With fields a, b, c and
    // input a, c: a matches at 0, then c differs from b at 1, is looked up at 2, and the next
    // guess is 3, past the end, which forces a lookup.
    size_t i = expect;
    if (i >= index.ordered.size() || index.ordered[i].field->key != key) {
      auto it = index.by_key.find(key);
      if (it == index.by_key.end()) {
        if (!c.Skip(d)) return false;
        // In a do-while this jumps to the condition, so the comma after the skipped value is still
        // consumed. `expect` is unchanged, and the next known key can match directly.
        continue;
      }
      i = it->second;
    }
    expect = i + 1;
    const auto& entry = index.ordered[i];
    void* member = rec;
    for (const FieldDesc* inl : entry.inline_chain) member = inl->Member(member);
    member = entry.field->Member(member);
    if (!ReadValue(*entry.field->type, c, member, d, depth + 1, entry.field->skip_null_items)) {
      // Inline members do not appear in the error path, as they have no key of their own in the
      // JSON.
      return d.AtKey(entry.field->key);
    }
  } while (c.ConsumeIf(','));
  return c.Expect('}', d);
}

bool IsValueStart(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

// Decodes one value into the object at `v`, which must really be of the type `t` describes, since
// the casts below are unchecked. `depth` is the nesting level of this value; `skip_null_items`
// matters only for a vector and is not passed down to its elements.
bool ReadValue(const TypeInfo& t, Cursor& c, void* v, Decoder& d, int depth,
               bool skip_null_items) {
  char next = c.Peek();
  if (!IsValueStart(next)) return c.Syntax(d, "looking for a value");
  // Null resets an optional, empties a list or map and stores null as free-form JSON; the
  // remaining kinds keep their old value. Raw JSON is left out because it treats null in its own
  // case below.
  if (next == 'n' && t.kind != Kind::kRawJSON) {
    if (!c.Literal("null", d)) return false;
    if (t.kind == Kind::kOptional) t.reset(v);
    if (t.kind == Kind::kVector || t.kind == Kind::kMap) t.clear(v);
    if (t.kind == Kind::kFreeJSON) *static_cast<json*>(v) = nullptr;
    return true;
  }
  std::string scratch;
  std::string_view text;
  switch (t.kind) {
    case Kind::kString:
      if (next != '"') return WrongType(c, d, "a string");
      if (!c.String(text, scratch, d)) return false;
      // A string with escapes was decoded into `scratch`: take it rather than copy it again.
      if (text.data() == scratch.data()) {
        *static_cast<std::string*>(v) = std::move(scratch);
      } else {
        static_cast<std::string*>(v)->assign(text);
      }
      return true;
    case Kind::kBool:
      if (next == 't') {
        *static_cast<bool*>(v) = true;
        return c.Literal("true", d);
      }
      if (next == 'f') {
        *static_cast<bool*>(v) = false;
        return c.Literal("false", d);
      }
      return WrongType(c, d, "a boolean");
    case Kind::kInt32:
      return ReadInt(c, static_cast<int32_t*>(v), d);
    case Kind::kInt64:
      return ReadInt(c, static_cast<int64_t*>(v), d);
    case Kind::kUint32:
      return ReadInt(c, static_cast<uint32_t*>(v), d);
    case Kind::kUint64:
      return ReadInt(c, static_cast<uint64_t*>(v), d);
    case Kind::kDouble:
    case Kind::kFloat: {
      if (next != '-' && (next < '0' || next > '9')) return WrongType(c, d, "a number");
      bool integral;
      if (!c.Number(text, integral, d)) return false;
      double value = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), value);
      // A number can be valid JSON and still not fit a double, such as 1e999.
      if (res.ec != std::errc()) return d.Fail(fmt::format("number {} out of range", text));
      if (t.kind == Kind::kDouble) {
        *static_cast<double*>(v) = value;
      } else {
        *static_cast<float*>(v) = static_cast<float>(value);
      }
      return true;
    }
    case Kind::kBytes: {
      if (next != '"') return WrongType(c, d, "a base64 string");
      if (!c.String(text, scratch, d)) return false;
      auto decoded = base64::Decode(text, {.strict = true});
      if (!decoded) return d.Fail("illegal base64 data");
      *static_cast<std::string*>(v) = std::move(*decoded);
      return true;
    }
    case Kind::kTime:
      if (next != '"') return WrongType(c, d, "a time string");
      if (!c.String(text, scratch, d)) return false;
      return ParseTimeText(text, static_cast<Time*>(v), d);
    case Kind::kRawJSON:
      if (!c.Span(text, d, depth)) return false;
      // Keeps the source text of the value exactly, inner whitespace included, except that null is
      // stored as an empty string.
      static_cast<std::string*>(v)->assign(text == "null" ? std::string_view() : text);
      return true;
    case Kind::kIntOrString: {
      auto* x = static_cast<IntOrString*>(v);
      // Must come before ReadInt, which also accepts quoted digits: "80" has to stay a string and
      // only a bare 80 becomes an integer.
      if (next == '"') {
        if (!c.String(text, scratch, d)) return false;
        *x = IntOrString::FromString(std::string(text));
        return true;
      }
      if (next != '-' && (next < '0' || next > '9')) return WrongType(c, d, "an integer or a string");
      int32_t n = 0;
      if (!ReadInt(c, &n, d)) return false;
      *x = IntOrString::FromInt(n);
      return true;
    }
    case Kind::kFreeJSON: {
      // Finds where the value ends and applies the nesting limit from the outer level; the parser
      // then sees only this piece of the text.
      if (!c.Span(text, d, depth)) return false;
      auto value = jsonread::Parse(text);
      if (!value) return d.Fail("invalid JSON value");
      *static_cast<json*>(v) = std::move(*value);
      return true;
    }
    case Kind::kRecord:
      return ReadRecord(t.table(), c, v, d, depth);
    case Kind::kOptional:
      // The optional is filled before its content is decoded, so a failure can leave it set. The
      // depth stays the same because an optional adds no level to the JSON.
      return ReadValue(*t.elem, c, t.emplace(v), d, depth);
    case Kind::kVector: {
      if (next != '[') return WrongType(c, d, "an array");
      c.ConsumeIf('[');
      // Elements are appended below, so old ones have to go first; this also makes [] give an
      // empty list.
      t.clear(v);
      if (c.ConsumeIf(']')) return true;
      size_t i = 0;
      do {
        // A dropped null adds no element but still counts in `i`, so error paths give positions in
        // the input: a bad second item after a null is reported as [1].
        if (skip_null_items && c.Peek() == 'n') {
          if (!c.Literal("null", d)) return d.AtIndex(i);
        } else if (!ReadValue(*t.elem, c, t.append(v), d, depth + 1)) {
          return d.AtIndex(i);
        }
        ++i;
      } while (c.ConsumeIf(','));
      return c.Expect(']', d);
    }
    case Kind::kMap: {
      if (next != '{') return WrongType(c, d, "an object");
      c.ConsumeIf('{');
      if (c.ConsumeIf('}')) return true;
      do {
        if (!c.String(text, scratch, d) || !c.Expect(':', d)) return false;
        std::string key(text);
        if (!ReadValue(*t.elem, c, t.slot(v, key), d, depth + 1)) return d.AtMapKey(key);
      } while (c.ConsumeIf(','));
      return c.Expect('}', d);
    }
  }
  return true;
}

}  // namespace

// Accepts exactly one value with optional whitespace around it, so {} {} fails at the second
// brace. The record is filled in place and is not rolled back on failure.
bool ReadRecordFromText(const TableBase& table, std::string_view text, void* rec, Decoder& d) {
  Cursor c(text);
  if (c.AtEnd()) return c.Syntax(d, "empty input");
  if (!ReadRecord(table, c, rec, d, 0)) return false;
  if (!c.AtEnd()) return c.Syntax(d, "after the top-level value");
  return true;
}

bool ReadValueFromText(const TypeInfo& type, std::string_view text, void* value, Decoder& d) {
  Cursor c(text);
  if (c.AtEnd()) return c.Syntax(d, "empty input");
  if (!ReadValue(type, c, value, d, 0)) return false;
  if (!c.AtEnd()) return c.Syntax(d, "after the top-level value");
  return true;
}

}  // namespace vuvedu::codec::internal
