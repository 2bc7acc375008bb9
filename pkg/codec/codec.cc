/*
 * Turns C++ records into JSON and protobuf and back, driven by tables that describe each member's
 * key, number, type and offset. A TableBase keeps its fields in declaration order for JSON, plus
 * pointers sorted by number for protobuf. Writers walk a table and recurse through a switch on
 * Kind into a JSONWriter or a ProtoWriter. Readers follow the same switch with a Decoder, which
 * holds the error and gathers the path to it as calls unwind. The entry points at the end turn
 * that into a Status.
 */
#include "pkg/codec/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/codec/decoder.h"
#include "pkg/codec/proto_wire.h"
#include "pkg/codec/value.h"
#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::codec {

using nlohmann::json;

std::string IntOrString::String() const {
  return type == Type::kString ? str_val : std::to_string(int_val);
}

// ---------------------------------------------------------------------------------------------
// JSONWriter

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII except the quote and the backslash, and with
// HTML escaping also except <, > and &.
struct PlainTable {
  // Indexed by the unsigned byte value. Control bytes and everything from 0x80 up stay false, so
  // multi-byte UTF-8 takes the slow path where it is validated.
  bool plain[256] = {};
  constexpr explicit PlainTable(bool escape_html) {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr PlainTable kPlain(false);
constexpr PlainTable kPlainHTML(true);

// Whether none of the eight bytes of `w` needs escaping. May say no for a plain word (a
// borrow can mark a byte next to a special one); the caller then goes byte by byte.
inline bool WordIsPlain(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Marks the high bit of a byte that is zero: 0x00 - 1 borrows to 0xFF, and ~x confirms the high
  // bit was clear before. XOR with a repeated character turns matches into zero bytes, so one test
  // finds any quote in the word.
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // The first term catches bytes from 0x80 up, the second those below 0x20: a newline, 0x0A -
  // 0x20, wraps to 0xEA and sets the high bit, while 'A', 0x41 - 0x20 = 0x21, does not. The set
  // must agree with PlainTable, or the word path would copy bytes that the byte path escapes.
  uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                     zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
  if (html) {
    special |=
        zero_byte(w ^ (kOnes * '<')) | zero_byte(w ^ (kOnes * '>')) | zero_byte(w ^ (kOnes * '&'));
  }
  return special == 0;
}

// Writes the escaped form of `s` at `d` (room for 6 bytes per input byte) and returns the end.
char* EscapeInto(char* d, std::string_view s, const bool* plain) {
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The table tells which mode is in use: '<' is plain only without HTML escaping. This keeps the
  // word test and the byte test on the same rules.
  const bool html = !plain['<'];
  size_t i = 0;
  while (i < n) {
    // Eight plain bytes at a time: most of a text needs no escaping.
    while (i + 8 <= n) {
      // Loaded with memcpy because the text may start at any alignment. Byte order does not
      // matter, as the word is only tested and then copied whole.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!WordIsPlain(w, html)) break;
      std::memcpy(d, p + i, 8);
      d += 8;
      i += 8;
    }
    // The word loop may have consumed the text exactly; without this test p[i] would read past its
    // end. Otherwise a short tail or a flagged word goes on byte by byte, and the word loop is
    // tried again after each byte.
    if (i == n) break;
    unsigned char c = p[i];
    if (plain[c]) {
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      *d++ = '\\';
      switch (c) {
        case '"':
          *d++ = '"';
          break;
        case '\\':
          *d++ = '\\';
          break;
        case '\n':
          *d++ = 'n';
          break;
        case '\r':
          *d++ = 'r';
          break;
        case '\t':
          *d++ = 't';
          break;
        default:
          *d++ = 'u';
          *d++ = '0';
          *d++ = '0';
          *d++ = kHex[c >> 4];
          *d++ = kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy when valid, else write U+FFFD for the offending byte.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A continuation byte (0x80 to 0xBF) in lead position gets length 0 and is refused below, as
    // are leads above 0xF4 and sequences cut off by the end of the text.
    uint32_t cp = 0;
    bool ok = len != 0 && c <= 0xF4 && i + len <= n;
    if (ok) {
      // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. For C3 A9 this leaves 3, and the loop computes (3 << 6) | 0x29 = 0xE9.
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = p[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // The smallest code point each length may carry. C0 80 decodes to 0, below 0x80, and so is
      // refused as overlong; surrogates and values above 0x10FFFF are refused too.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    }
    if (!ok) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      ++i;
      continue;
    }
    // These two separators are valid in JSON but were line ends in older JavaScript string
    // literals, so they are escaped in both modes.
    if (cp == 0x2028 || cp == 0x2029) {
      std::memcpy(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      d += 6;
    } else {
      std::memcpy(d, p + i, len);
      d += len;
    }
    i += len;
  }
  return d;
}

// Appends `s` as a quoted JSON string to whatever `out` already holds. Keys and string values both
// pass through here, so they share one set of escaping rules.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  const bool* plain = escape_html ? kPlainHTML.plain : kPlain.plain;
  // Escaping writes at most six bytes per input byte ("\u00XX", "\ufffd"). Room for that is
  // made per chunk of input, so that a large text never asks for six times its size; a chunk
  // ends before a UTF-8 sequence rather than inside it.
  constexpr size_t kChunk = 4096;
  out.push_back('"');
  // Most keys and values need no escaping: appended as they are, the text grows by what it
  // holds rather than by room for the worst case, which would reallocate it again and again.
  if (std::all_of(s.begin(), s.end(),
                  [&](char c) { return plain[static_cast<unsigned char>(c)]; })) {
    out.append(s);
    out.push_back('"');
    return;
  }
  for (size_t i = 0; i < s.size();) {
    size_t end = std::min(s.size(), i + kChunk);
    // s[end] being a continuation byte means the cut falls inside a character. With a three-byte
    // character starting at offset 4095, end moves from 4096 back to 4095. Three steps are enough
    // for the longest sequence, and end > i + 1 makes sure that each chunk takes at least one
    // byte, even in a run of stray continuation bytes.
    for (int k = 0; k < 3 && end < s.size() && end > i + 1 &&
                    (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
         ++k) {
      --end;
    }
    const std::string_view part = s.substr(i, end - i);
    const size_t old = out.size();
    // Grows the string without filling the new space first. The bytes before `old` are kept, and
    // the lambda returns the final total length, which cuts off the unused part of the sixfold
    // room.
    out.resize_and_overwrite(old + part.size() * 6, [&](char* buf, size_t) {
      return static_cast<size_t>(EscapeInto(buf + old, part, plain) - buf);
    });
    i = end;
  }
  out.push_back('"');
}

}  // namespace

// Appends to a string owned by the caller, which must outlive the writer. first_ holds one flag
// per open container, true until its first item is written, so its size is also the nesting depth.
JSONWriter::JSONWriter(std::string* out, const JSONOptions& options)
    : out_(out), options_(options) {}

void JSONWriter::Newline() {
  out_->push_back('\n');
  out_->append(first_.size() * options_.indent, ' ');
}

// Called ahead of each key and value to place commas and line breaks. A value right after its key
// needs neither, and a top-level value has no container to separate in. Otherwise the first item
// clears the container's flag and later ones get a comma.
void JSONWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_->push_back(',');
  first_.back() = false;
  if (options_.indent > 0) Newline();
}

void JSONWriter::BeginObject() {
  Separate();
  out_->push_back('{');
  first_.push_back(true);
}

// The level is popped before the line break, so the closing brace lines up with the line that
// opened the object. An empty object skips the break and stays "{}".
void JSONWriter::EndObject() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty && options_.indent > 0) Newline();
  out_->push_back('}');
}

void JSONWriter::BeginArray() {
  Separate();
  out_->push_back('[');
  first_.push_back(true);
}

void JSONWriter::EndArray() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty && options_.indent > 0) Newline();
  out_->push_back(']');
}

// Must be followed by exactly one value: after_key_ makes that value's Separate() write nothing.
// If it stayed set, the next key would lose its comma.
void JSONWriter::Key(std::string_view key) {
  Separate();
  AppendEscaped(*out_, key, options_.escape_html);
  out_->push_back(':');
  if (options_.indent > 0) out_->push_back(' ');
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  Separate();
  AppendEscaped(*out_, s, options_.escape_html);
}

void JSONWriter::Int(int64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(*out_), "{}", v);
}

void JSONWriter::Uint(uint64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(*out_), "{}", v);
}

void JSONWriter::Double(double v) {
  // JSON has no NaN or infinity. The test comes before Separate() because Null() calls it too; the
  // other order would separate twice.
  if (!std::isfinite(v)) return Null();
  Separate();
  fmt::format_to(std::back_inserter(*out_), "{}", v);
}

void JSONWriter::Bool(bool v) {
  Separate();
  *out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  Separate();
  *out_ += "null";
}

namespace {

// A template because RawValue hands over what ParseOrdered yields while Value hands over a plain
// json. Going through the writer's own methods applies the indent and escaping options at each
// depth.
template <typename J>
void WriteAny(const J& v, JSONWriter& w) {
  switch (v.type()) {
    case json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(it.value(), w);
      }
      w.EndObject();
      break;
    case json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteAny(item, w);
      w.EndArray();
      break;
    case json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      w.Bool(v.template get<bool>());
      break;
    case json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      break;
    // Kept apart from signed integers so that values above the int64 maximum, such as
    // 18446744073709551615, come out unchanged.
    case json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      break;
    case json::value_t::number_float:
      w.Double(v.template get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

// The text is parsed and written again instead of pasted in, so it takes on this writer's layout
// and escaping. Text that does not parse becomes null, which keeps the surrounding document well
// formed.
void JSONWriter::RawValue(std::string_view json_text) {
  auto parsed = jsonread::ParseOrdered(json_text);
  if (!parsed) return Null();
  WriteAny(*parsed, *this);
}

void JSONWriter::Value(const json& value) { WriteAny(value, *this); }

std::string WriteJSONText(const json& value, const JSONOptions& options) {
  // Written into a buffer kept per thread, then copied out at its final size: one allocation
  // per text instead of one per doubling of a growing string.
  constexpr size_t kKeepAtMost = 1 << 20;
  // Cleared but not freed between calls, so later texts on this thread reuse its capacity. The
  // result is a separate copy, so callers do not share the buffer.
  thread_local std::string buffer;
  buffer.clear();
  JSONWriter w(&buffer, options);
  w.Value(value);
  std::string out(buffer);
  // clear() would keep the memory; swapping with a fresh string releases it. One text beyond 1 MiB
  // therefore does not pin that much memory for the life of the thread.
  if (buffer.capacity() > kKeepAtMost) std::string().swap(buffer);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace internal {

// Copies the descriptions out of the caller's list, so the table does not depend on the key text
// or the entries afterwards. `at` finds entry i, which lets this code stay free of the entries'
// exact type.
TableBase::TableBase(std::string_view name, const void* entries, size_t count,
                     const FieldInit& (*at)(const void* entries, size_t i))
    : data_(new Data{.name = std::string(name)}) {
  auto& fields = data_->fields;
  auto& proto_fields = data_->proto_fields;
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const FieldInit& e = at(entries, i);
    FieldDesc& d = fields.emplace_back();
    d.key = std::string(e.key);
    d.number = e.number;
    d.omit = e.omit;
    d.empty_as_null = e.empty_as_null;
    d.present = e.present;
    d.skip_null_items = e.skip_null_items;
    d.inline_member = e.inline_member;
    d.type = e.type;
    d.offset = e.offset;
  }
  // Runs after `fields` is complete, because proto_fields points into it and growth would move the
  // elements. Number 0 marks a field that exists in JSON alone.
  for (const auto& f : fields) {
    if (f.number != 0) proto_fields.push_back(&f);
  }
  // FindByNumber searches by halves and the writer emits in this order, so both rely on the sort.
  std::stable_sort(proto_fields.begin(), proto_fields.end(),
                   [](const FieldDesc* a, const FieldDesc* b) { return a->number < b->number; });
}

namespace {

// The kinds that protobuf may pack into one length-delimited field. Strings, bytes and messages
// are length-delimited themselves and must stay out, or ReadValueProto would take one element for
// a packed run.
bool IsScalar(Kind k) {
  switch (k) {
    case Kind::kBool:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kDouble:
    case Kind::kFloat:
      return true;
    default:
      return false;
  }
}

bool IsEmptyValue(const TypeInfo& t, const void* v);

// Looks at all fields, nested records included, and stops at the first that is not empty. It
// matters in JSON for record members explicitly marked to be omitted when empty.
bool RecordIsEmpty(const TableBase& table, const void* rec) {
  for (const auto& f : table.fields()) {
    if (!IsEmptyValue(*f.type, f.Member(rec))) return false;
  }
  return true;
}

bool IsEmptyValue(const TypeInfo& t, const void* v) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kRawJSON:
      return static_cast<const std::string*>(v)->empty();
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt32:
      return *static_cast<const int32_t*>(v) == 0;
    case Kind::kInt64:
      return *static_cast<const int64_t*>(v) == 0;
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(v) == 0;
    case Kind::kUint64:
      return *static_cast<const uint64_t*>(v) == 0;
    case Kind::kDouble:
      return *static_cast<const double*>(v) == 0;
    case Kind::kFloat:
      return *static_cast<const float*>(v) == 0;
    case Kind::kTime:
      return IsZero(*static_cast<const Time*>(v));
    // Looks at the active side alone: an empty string counts as empty even if int_val still holds
    // a number.
    case Kind::kIntOrString: {
      const auto* x = static_cast<const IntOrString*>(v);
      return x->type == IntOrString::Type::kInt ? x->int_val == 0 : x->str_val.empty();
    }
    // null, {} and [] count as empty, but false, 0 and "" do not, since in free-form JSON they are
    // values someone set.
    case Kind::kFreeJSON: {
      const auto* j = static_cast<const json*>(v);
      return j->is_null() || ((j->is_object() || j->is_array()) && j->empty());
    }
    case Kind::kRecord:
      return RecordIsEmpty(t.table(), v);
    // Presence alone decides. An optional holding 0 or "" is not empty and gets written, which is
    // how a set zero differs from an unset one.
    case Kind::kOptional:
      return !t.has(v);
    case Kind::kVector:
    case Kind::kMap:
      return t.size(v) == 0;
  }
  return true;
}

// An explicit setting on the field wins. Without one, records, times and int-or-string values are
// kept even when empty, matching Go, where omitempty does not drop structs. This is why an unset
// creation time shows up as null.
Omit EffectiveOmit(const FieldDesc& f) {
  if (f.omit != Omit::kDefault) return f.omit;
  switch (f.type->kind) {
    case Kind::kRecord:
    case Kind::kTime:
    case Kind::kIntOrString:
      return Omit::kAlways;
    default:
      return Omit::kEmpty;
  }
}

// --- JSON writing ---

void WriteValueJSON(const TypeInfo& t, const void* v, JSONWriter& w);
void WriteFieldsJSON(const TableBase& table, const void* rec, JSONWriter& w);

// A table with its own json_writer takes over completely, braces included. It must write exactly
// one value, since a key may already be waiting for it.
void WriteRecordJSONImpl(const TableBase& table, const void* rec, JSONWriter& w) {
  if (table.json_writer) return table.json_writer(rec, w);
  w.BeginObject();
  WriteFieldsJSON(table, rec, w);
  w.EndObject();
}

// Writes members into the object that is already open and adds no braces, so inline members can
// recurse into it and land beside their parent's keys.
void WriteFieldsJSON(const TableBase& table, const void* rec, JSONWriter& w) {
  for (const auto& f : table.fields()) {
    // A field without a key exists in protobuf alone. The test precedes the inline one, so an
    // inline member needs some key in its table although that key is not written.
    if (f.key.empty()) continue;
    const void* member = f.Member(rec);
    if (f.inline_member) {
      WriteFieldsJSON(f.type->table(), member, w);
      continue;
    }
    if (EffectiveOmit(f) == Omit::kEmpty && IsEmptyValue(*f.type, member)) continue;
    w.Key(f.key);
    // Empty lists and maps under the default omission rule were skipped just above, so
    // empty_as_null shows only on fields that are kept when empty. Those get null where they would
    // otherwise get [] or {}.
    if (f.empty_as_null && (f.type->kind == Kind::kVector || f.type->kind == Kind::kMap) &&
        f.type->size(member) == 0) {
      w.Null();
      continue;
    }
    WriteValueJSON(*f.type, member, w);
  }
}

void WriteValueJSON(const TypeInfo& t, const void* v, JSONWriter& w) {
  switch (t.kind) {
    case Kind::kString:
      return w.String(*static_cast<const std::string*>(v));
    case Kind::kBool:
      return w.Bool(*static_cast<const bool*>(v));
    case Kind::kInt32:
      return w.Int(*static_cast<const int32_t*>(v));
    case Kind::kInt64:
      return w.Int(*static_cast<const int64_t*>(v));
    case Kind::kUint32:
      return w.Uint(*static_cast<const uint32_t*>(v));
    case Kind::kUint64:
      return w.Uint(*static_cast<const uint64_t*>(v));
    case Kind::kDouble:
      return w.Double(*static_cast<const double*>(v));
    case Kind::kFloat:
      return w.Double(*static_cast<const float*>(v));
    case Kind::kBytes:
      return w.String(base64::Encode(*static_cast<const std::string*>(v)));
    case Kind::kTime: {
      Time time = *static_cast<const Time*>(v);
      if (IsZero(time)) return w.Null();
      return w.String(duration::FormatRFC3339(time));
    }
    case Kind::kRawJSON: {
      const auto* raw = static_cast<const std::string*>(v);
      if (raw->empty()) return w.Null();
      return w.RawValue(*raw);
    }
    case Kind::kIntOrString: {
      const auto* x = static_cast<const IntOrString*>(v);
      if (x->type == IntOrString::Type::kString) return w.String(x->str_val);
      return w.Int(x->int_val);
    }
    case Kind::kFreeJSON:
      return w.Value(*static_cast<const json*>(v));
    case Kind::kRecord:
      return WriteRecordJSONImpl(t.table(), v, w);
    case Kind::kOptional:
      // A record field that is absent is normally skipped before this point. An absent optional
      // that still gets here, such as an element of a list, is written as null to hold its
      // position.
      if (!t.has(v)) return w.Null();
      return WriteValueJSON(*t.elem, t.get(v), w);
    case Kind::kVector: {
      w.BeginArray();
      size_t n = t.size(v);
      for (size_t i = 0; i < n; ++i) WriteValueJSON(*t.elem, t.at(v, i), w);
      w.EndArray();
      return;
    }
    case Kind::kMap: {
      w.BeginObject();
      // The callback captures nothing, so the element type and the writer travel through the void
      // pointer. ctx lives on this stack frame, which is enough because for_each is done with it
      // before the object is closed.
      struct Ctx {
        const TypeInfo* elem;
        JSONWriter* w;
      } ctx{t.elem, &w};
      t.for_each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        x->w->Key(key);
        WriteValueJSON(*x->elem, value, *x->w);
      });
      w.EndObject();
      return;
    }
  }
}

}  // namespace

// Empty text gives the zero time, which is written back as null. Text that does not begin with
// four digits skips the year test and is left to the RFC 3339 parser to judge.
bool ParseTimeText(std::string_view s, Time* out, Decoder& d) {
  if (s.empty()) {
    *out = Time{};
    return true;
  }
  // Times are held as 64-bit nanoseconds since 1970: keep to the years that fit.
  if (s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, ::isdigit)) {
    // Signed 64-bit nanoseconds run from within 1677 to within 2262, so 1678 and 2261 are the
    // outermost complete years. The four digits checked above mean stoi cannot throw here.
    int year = std::stoi(std::string(s.substr(0, 4)));
    if (year < 1678 || year > 2261) return d.Fail(fmt::format("time out of range: {:?}", s));
  }
  auto parsed = duration::ParseRFC3339(s);
  if (!parsed) return d.Fail(parsed.error().message());
  *out = *parsed;
  return true;
}

namespace {

// --- JSON reading ---

bool ReadValueJSON(const TypeInfo& t, const json& j, void* v, Decoder& d,
                   bool skip_null_items = false);
bool ReadFieldsJSON(const TableBase& table, const json& obj, void* rec, Decoder& d);

bool WrongType(Decoder& d, std::string_view want, const json& j) {
  return d.Fail(fmt::format("expected {}, got {}", want, j.type_name()));
}

}  // namespace

// null leaves the record untouched. A json_reader replaces the field walk and also sees values
// that are not objects, so a record type may be spelled as, say, a string; the object check
// applies to the rest.
bool ReadRecordFromValue(const TableBase& table, const json& j, void* rec, Decoder& d) {
  if (j.is_null()) return true;
  if (table.json_reader) {
    auto st = table.json_reader(j, rec);
    if (!st) return d.Fail(st.error().message());
    return true;
  }
  if (!j.is_object()) return WrongType(d, "an object", j);
  return ReadFieldsJSON(table, j, rec, d);
}

namespace {

// The table drives the loop, not the input: unknown keys are ignored, and an absent key leaves its
// member with the value it had. On failure each level adds its own key through AtKey, so the path
// builds up from the inside out.
bool ReadFieldsJSON(const TableBase& table, const json& obj, void* rec, Decoder& d) {
  for (const auto& f : table.fields()) {
    if (f.key.empty()) continue;
    void* member = f.Member(rec);
    // An inline member has no object of its own and reads its keys from the parent's. If its type
    // has a json_reader, that reader receives the whole parent object, sibling keys included.
    if (f.inline_member) {
      const TableBase& inner = f.type->table();
      if (inner.json_reader) {
        if (!ReadRecordFromValue(inner, obj, member, d)) return false;
      } else if (!ReadFieldsJSON(inner, obj, member, d)) {
        return false;
      }
      continue;
    }
    auto it = obj.find(f.key);
    if (it == obj.end()) continue;
    if (!ReadValueJSON(*f.type, *it, member, d, f.skip_null_items)) return d.AtKey(f.key);
  }
  return true;
}

template <typename I>
bool ReadIntJSON(const json& j, I* out, Decoder& d) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // The JSON library stores parsed non-negative integers as unsigned, so this branch takes most
    // numbers and the signed one below takes the negatives. For an int32, 3000000000 exceeds
    // 2147483647 and fails instead of wrapping.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return d.Fail(fmt::format("number {} out of range", u));
      }
      *out = static_cast<I>(u);
      return true;
    }
    int64_t s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) return d.Fail(fmt::format("number {} out of range", s));
      if (static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) {
        return d.Fail(fmt::format("number {} out of range", s));
      }
    } else {
      if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) {
        return d.Fail(fmt::format("number {} out of range", s));
      }
    }
    *out = static_cast<I>(s);
    return true;
  }
  if (j.is_string()) {
    // Numbers quoted as text, as protobuf's JSON mapping writes 64-bit integers.
    const auto& s = j.get_ref<const std::string&>();
    // The text must itself be an integer literal: "42" is accepted, while "4.5" and "abc" are
    // refused. The recursive call then meets a number, so it goes one level deep and applies the
    // same range check.
    auto parsed = json::parse(s, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_number_integer() || parsed.is_number_unsigned())) {
      return d.Fail(fmt::format("invalid integer {:?}", s));
    }
    return ReadIntJSON(parsed, out, d);
  }
  return WrongType(d, "an integer", j);
}

bool ReadValueJSON(const TypeInfo& t, const json& j, void* v, Decoder& d, bool skip_null_items) {
  if (j.is_null()) {
    // null leaves a value empty; optionals become absent, lists and maps empty.
    if (t.kind == Kind::kOptional) t.reset(v);
    if (t.kind == Kind::kVector || t.kind == Kind::kMap) t.clear(v);
    if (t.kind == Kind::kFreeJSON) *static_cast<json*>(v) = nullptr;
    // Strings, scalars, times and records are not touched by null, so they are empty here only if
    // the caller passed in a fresh value.
    return true;
  }
  switch (t.kind) {
    case Kind::kString:
      if (!j.is_string()) return WrongType(d, "a string", j);
      *static_cast<std::string*>(v) = j.get_ref<const std::string&>();
      return true;
    case Kind::kBool:
      if (!j.is_boolean()) return WrongType(d, "a boolean", j);
      *static_cast<bool*>(v) = j.get<bool>();
      return true;
    case Kind::kInt32:
      return ReadIntJSON(j, static_cast<int32_t*>(v), d);
    case Kind::kInt64:
      return ReadIntJSON(j, static_cast<int64_t*>(v), d);
    case Kind::kUint32:
      return ReadIntJSON(j, static_cast<uint32_t*>(v), d);
    case Kind::kUint64:
      return ReadIntJSON(j, static_cast<uint64_t*>(v), d);
    case Kind::kDouble:
      if (!j.is_number()) return WrongType(d, "a number", j);
      *static_cast<double*>(v) = j.get<double>();
      return true;
    case Kind::kFloat:
      if (!j.is_number()) return WrongType(d, "a number", j);
      *static_cast<float*>(v) = static_cast<float>(j.get<double>());
      return true;
    case Kind::kBytes: {
      if (!j.is_string()) return WrongType(d, "a base64 string", j);
      auto decoded = base64::Decode(j.get_ref<const std::string&>(), {.strict = true});
      if (!decoded) return d.Fail("illegal base64 data");
      *static_cast<std::string*>(v) = std::move(*decoded);
      return true;
    }
    case Kind::kTime:
      if (!j.is_string()) return WrongType(d, "a time string", j);
      return ParseTimeText(j.get_ref<const std::string&>(), static_cast<Time*>(v), d);
    // Kept as compact text rather than as a tree. The plain json type holds object keys sorted, so
    // the stored text may order keys differently from the input; invalid UTF-8 is replaced because
    // dump would otherwise throw.
    case Kind::kRawJSON:
      *static_cast<std::string*>(v) = j.dump(-1, ' ', false, json::error_handler_t::replace);
      return true;
    case Kind::kIntOrString: {
      auto* x = static_cast<IntOrString*>(v);
      if (j.is_string()) {
        *x = IntOrString::FromString(j.get<std::string>());
        return true;
      }
      int32_t n = 0;
      // Tested before ReadIntJSON so that the error names both accepted forms. An integer must
      // still fit 32 bits.
      if (!j.is_number_integer() && !j.is_number_unsigned()) {
        return WrongType(d, "an integer or a string", j);
      }
      if (!ReadIntJSON(j, &n, d)) return false;
      *x = IntOrString::FromInt(n);
      return true;
    }
    case Kind::kFreeJSON:
      *static_cast<json*>(v) = j;
      return true;
    case Kind::kRecord:
      return ReadRecordFromValue(t.table(), j, v, d);
    case Kind::kOptional:
      // null was dealt with at the top, so the optional is made present here and then filled in
      // place.
      return ReadValueJSON(*t.elem, j, t.emplace(v), d);
    case Kind::kVector: {
      if (!j.is_array()) return WrongType(d, "an array", j);
      t.clear(v);
      size_t i = 0;
      // With skip_null_items, ["a", null, "b"] gives two elements; without it the null still
      // appends an empty one, giving three. `i` counts input positions, skipped ones included, so
      // an error path points at the right place in the text.
      for (const auto& item : j) {
        if (!(skip_null_items && item.is_null()) && !ReadValueJSON(*t.elem, item, t.append(v), d)) {
          return d.AtIndex(i);
        }
        ++i;
      }
      return true;
    }
    case Kind::kMap: {
      if (!j.is_object()) return WrongType(d, "an object", j);
      // The slot is taken before the value is read, so a null value still claims its key. Unlike a
      // list, the map is not cleared first.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!ReadValueJSON(*t.elem, it.value(), t.slot(v, it.key()), d))
          return d.AtMapKey(it.key());
      }
      return true;
    }
  }
  return true;
}

// --- protobuf writing ---

void WriteRecordProtoImpl(const TableBase& table, const void* rec, ProtoWriter& w);
void WriteElementProto(const TypeInfo& t, uint32_t number, const void* v, ProtoWriter& w);

// Protobuf timestamps want nanos from 0 to 999999999 even before 1970, while C++ division rounds
// toward zero. Half a second before the epoch gives sec 0 and nanos -500000000, which the
// correction turns into -1 and 500000000.
void WriteTimeMessage(Time t, ProtoWriter& w) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    sec -= 1;
  }
  if (sec != 0) w.Varint(1, static_cast<uint64_t>(sec));
  if (nanos != 0) w.Varint(2, static_cast<uint64_t>(nanos));
}

// A field as it appears in a record: empty scalars, lists and maps are skipped.
void WriteFieldProto(const TypeInfo& t, uint32_t number, const void* v, ProtoWriter& w) {
  switch (t.kind) {
    case Kind::kOptional:
      if (t.has(v)) WriteElementProto(*t.elem, number, t.get(v), w);
      return;
    case Kind::kVector: {
      // Scalars in a list are written unpacked, one tagged field per element. Empty elements are
      // written as well, since dropping one would shift those after it.
      size_t n = t.size(v);
      for (size_t i = 0; i < n; ++i) WriteElementProto(*t.elem, number, t.at(v, i), w);
      return;
    }
    // Protobuf's map form: one message per entry, with the key as field 1 and the value as field
    // 2. Both are written even when empty.
    case Kind::kMap: {
      struct Ctx {
        const TypeInfo* elem;
        uint32_t number;
        ProtoWriter* w;
      } ctx{t.elem, number, &w};
      t.for_each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        size_t mark = x->w->BeginMessage(x->number);
        x->w->Bytes(1, key);
        WriteElementProto(*x->elem, 2, value, *x->w);
        x->w->EndMessage(mark);
      });
      return;
    }
    // Nested records and int-or-string values are written even when empty, as a tag with a
    // zero-length or short message.
    case Kind::kRecord:
    case Kind::kIntOrString:
      return WriteElementProto(t, number, v, w);
    default:
      if (IsEmptyValue(t, v)) return;
      return WriteElementProto(t, number, v, w);
  }
}

// One value, written even when empty.
void WriteElementProto(const TypeInfo& t, uint32_t number, const void* v, ProtoWriter& w) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kBytes:
      return w.Bytes(number, *static_cast<const std::string*>(v));
    case Kind::kBool:
      return w.Varint(number, *static_cast<const bool*>(v) ? 1 : 0);
    // Sign-extended to 64 bits, as protobuf requires for int32: -1 becomes a ten-byte varint.
    // ReadScalar takes the low 32 bits to undo this.
    case Kind::kInt32:
      return w.Varint(number,
                      static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int32_t*>(v))));
    case Kind::kInt64:
      return w.Varint(number, static_cast<uint64_t>(*static_cast<const int64_t*>(v)));
    case Kind::kUint32:
      return w.Varint(number, *static_cast<const uint32_t*>(v));
    case Kind::kUint64:
      return w.Varint(number, *static_cast<const uint64_t*>(v));
    case Kind::kDouble: {
      uint64_t bits;
      std::memcpy(&bits, v, 8);
      return w.Fixed64(number, bits);
    }
    case Kind::kFloat: {
      uint32_t bits;
      std::memcpy(&bits, v, 4);
      return w.Fixed32(number, bits);
    }
    case Kind::kTime: {
      // BeginMessage returns a mark that must go back to EndMessage once the contents are written.
      // Nested messages therefore have to close in the reverse order of opening.
      size_t mark = w.BeginMessage(number);
      WriteTimeMessage(*static_cast<const Time*>(v), w);
      return w.EndMessage(mark);
    }
    // Raw JSON travels inside a message whose field 1 holds the text. Empty text leaves the
    // message empty, and it reads back as empty.
    case Kind::kRawJSON: {
      size_t mark = w.BeginMessage(number);
      const auto* raw = static_cast<const std::string*>(v);
      if (!raw->empty()) w.Bytes(1, *raw);
      return w.EndMessage(mark);
    }
    case Kind::kFreeJSON: {
      size_t mark = w.BeginMessage(number);
      const auto* j = static_cast<const json*>(v);
      if (!j->is_null()) w.Bytes(1, j->dump(-1, ' ', false, json::error_handler_t::replace));
      return w.EndMessage(mark);
    }
    case Kind::kIntOrString: {
      const auto* x = static_cast<const IntOrString*>(v);
      size_t mark = w.BeginMessage(number);
      // The reader takes the number 1 to mean a string, so the enumerator values are part of the
      // wire format. Number and text are both written when not empty, whichever one the type
      // selects.
      if (x->type != IntOrString::Type::kInt) w.Varint(1, static_cast<uint64_t>(x->type));
      if (x->int_val != 0) w.Varint(2, static_cast<uint64_t>(static_cast<int64_t>(x->int_val)));
      if (!x->str_val.empty()) w.Bytes(3, x->str_val);
      return w.EndMessage(mark);
    }
    case Kind::kRecord: {
      size_t mark = w.BeginMessage(number);
      WriteRecordProtoImpl(t.table(), v, w);
      return w.EndMessage(mark);
    }
    case Kind::kOptional:
    case Kind::kVector:
    case Kind::kMap:
      // Nested containers have no protobuf form of their own; flatten them.
      return WriteFieldProto(t, number, v, w);
  }
}

// Walks the fields in ascending number order. `scalar` here means anything but an optional, list
// or map; for those kinds `present` forces out a zero or empty value that WriteFieldProto would
// skip.
void WriteRecordProtoImpl(const TableBase& table, const void* rec, ProtoWriter& w) {
  for (const FieldDesc* f : table.proto_fields()) {
    const TypeInfo& t = *f->type;
    bool scalar = t.kind != Kind::kOptional && t.kind != Kind::kVector && t.kind != Kind::kMap;
    if (f->present && scalar) {
      WriteElementProto(t, f->number, f->Member(rec), w);
    } else {
      WriteFieldProto(t, f->number, f->Member(rec), w);
    }
  }
}

// --- protobuf reading ---

bool ReadRecordProtoImpl(const TableBase& table, std::string_view wire, void* rec, Decoder& d);

bool WireMismatch(Decoder& d, const ProtoField& f) {
  return d.Fail(fmt::format("unexpected wire type {}", static_cast<int>(f.wire_type)));
}

// A case that meets the wrong wire type breaks out of the switch and shares the error at the end.
// `raw` carries the bits of any wire form, so floating-point values are recovered by copying bits,
// not by converting.
bool ReadScalar(Kind kind, WireType wt, uint64_t raw, void* v, Decoder& d) {
  switch (kind) {
    case Kind::kBool:
      if (wt != WireType::kVarint) break;
      *static_cast<bool*>(v) = raw != 0;
      return true;
    case Kind::kInt32:
      if (wt != WireType::kVarint) break;
      *static_cast<int32_t*>(v) = static_cast<int32_t>(static_cast<uint32_t>(raw));
      return true;
    case Kind::kInt64:
      if (wt != WireType::kVarint) break;
      *static_cast<int64_t*>(v) = static_cast<int64_t>(raw);
      return true;
    case Kind::kUint32:
      if (wt != WireType::kVarint) break;
      *static_cast<uint32_t*>(v) = static_cast<uint32_t>(raw);
      return true;
    case Kind::kUint64:
      if (wt != WireType::kVarint) break;
      *static_cast<uint64_t*>(v) = raw;
      return true;
    case Kind::kDouble: {
      if (wt != WireType::kFixed64) break;
      std::memcpy(v, &raw, 8);
      return true;
    }
    case Kind::kFloat: {
      if (wt != WireType::kFixed32) break;
      uint32_t bits = static_cast<uint32_t>(raw);
      std::memcpy(v, &bits, 4);
      return true;
    }
    default:
      break;
  }
  return d.Fail(fmt::format("unexpected wire type {}", static_cast<int>(wt)));
}

// Missing seconds or nanos count as 0, matching a writer that leaves zeros out, and other fields
// are ignored.
bool ReadTimeMessage(std::string_view wire, Time* out, Decoder& d) {
  ProtoReader r(wire);
  ProtoField f;
  int64_t sec = 0;
  int64_t nanos = 0;
  while (r.Next(f)) {
    if (f.number == 1 && f.wire_type == WireType::kVarint) sec = static_cast<int64_t>(f.varint);
    if (f.number == 2 && f.wire_type == WireType::kVarint) {
      nanos = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
    }
  }
  if (!r.ok()) return d.Fail(r.error());
  // time_point holds 64-bit nanoseconds: about the years 1678 to 2262.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec > kMaxSec || sec < -kMaxSec || nanos < 0 || nanos >= 1'000'000'000) {
    return d.Fail(fmt::format("time out of range: {}s {}ns", sec, nanos));
  }
  *out = Time(std::chrono::nanoseconds(sec * 1'000'000'000 + nanos));
  return true;
}

// A repeated field overwrites, so its last occurrence wins. When the field is missing `out` stays
// as it was, which is why callers pass in an empty string.
bool ReadBytesField(std::string_view wire, uint32_t number, std::string* out, Decoder& d) {
  ProtoReader r(wire);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == number && f.wire_type == WireType::kLen) out->assign(f.bytes);
  }
  if (!r.ok()) return d.Fail(r.error());
  return true;
}

// Handles one wire field per call. A repeated member therefore grows over several calls, while for
// a plain string or scalar the last occurrence wins.
bool ReadValueProto(const TypeInfo& t, const ProtoField& f, void* v, Decoder& d) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kBytes:
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      static_cast<std::string*>(v)->assign(f.bytes);
      return true;
    case Kind::kBool:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kDouble:
    case Kind::kFloat:
      return ReadScalar(t.kind, f.wire_type, f.varint, v, d);
    case Kind::kTime:
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      return ReadTimeMessage(f.bytes, static_cast<Time*>(v), d);
    case Kind::kRawJSON: {
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      auto* raw = static_cast<std::string*>(v);
      raw->clear();
      return ReadBytesField(f.bytes, 1, raw, d);
    }
    case Kind::kFreeJSON: {
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      std::string raw;
      if (!ReadBytesField(f.bytes, 1, &raw, d)) return false;
      auto* j = static_cast<json*>(v);
      if (raw.empty()) {
        *j = nullptr;
        return true;
      }
      auto parsed = jsonread::Parse(raw);
      if (!parsed)
        return d.Fail(errors::Is(parsed.error(), jsonread::ErrNestedTooDeeply())
                          ? "JSON nested too deeply"
                          : "invalid JSON value");
      *j = std::move(*parsed);
      return true;
    }
    case Kind::kIntOrString: {
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      auto* x = static_cast<IntOrString*>(v);
      *x = IntOrString{};
      ProtoReader r(f.bytes);
      ProtoField g;
      while (r.Next(g)) {
        if (g.number == 1 && g.wire_type == WireType::kVarint) {
          // Any type number other than 1 is read as an integer.
          x->type = g.varint == 1 ? IntOrString::Type::kString : IntOrString::Type::kInt;
        } else if (g.number == 2 && g.wire_type == WireType::kVarint) {
          x->int_val = static_cast<int32_t>(static_cast<uint32_t>(g.varint));
        } else if (g.number == 3 && g.wire_type == WireType::kLen) {
          x->str_val.assign(g.bytes);
        }
      }
      if (!r.ok()) return d.Fail(r.error());
      return true;
    }
    case Kind::kRecord:
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      return ReadRecordProtoImpl(t.table(), f.bytes, v, d);
    case Kind::kOptional:
      return ReadValueProto(*t.elem, f, t.emplace(v), d);
    case Kind::kVector: {
      const TypeInfo& e = *t.elem;
      // Readers must accept both list forms. Scalars do not use the length-delimited wire type by
      // themselves, so seeing it here means a packed run: the payload 01 02 03 appends three
      // integers. Elements sent one by one take the path below.
      if (f.wire_type == WireType::kLen && IsScalar(e.kind)) {
        // Packed repeated scalars.
        ProtoReader r(f.bytes);
        WireType wt = e.kind == Kind::kDouble  ? WireType::kFixed64
                      : e.kind == Kind::kFloat ? WireType::kFixed32
                                               : WireType::kVarint;
        uint64_t raw = 0;
        while (r.NextPacked(wt, raw)) {
          if (!ReadScalar(e.kind, wt, raw, t.append(v), d)) return d.AtIndex(t.size(v) - 1);
        }
        if (!r.ok()) return d.Fail(r.error());
        return true;
      }
      if (!ReadValueProto(e, f, t.append(v), d)) return d.AtIndex(t.size(v) - 1);
      return true;
    }
    case Kind::kMap: {
      if (f.wire_type != WireType::kLen) return WireMismatch(d, f);
      ProtoReader r(f.bytes);
      ProtoField g;
      std::string key;
      // The value may arrive before the key, so it is held until the whole entry has been read. A
      // missing key means the empty string, and a missing value leaves the slot as slot() provides
      // it.
      std::optional<ProtoField> value;
      while (r.Next(g)) {
        if (g.number == 1) {
          if (g.wire_type != WireType::kLen) return WireMismatch(d, g);
          key.assign(g.bytes);
        } else if (g.number == 2) {
          value = g;
        }
      }
      if (!r.ok()) return d.Fail(r.error());
      void* slot = t.slot(v, key);
      if (!value) return true;
      if (!ReadValueProto(*t.elem, *value, slot, d)) return d.AtMapKey(key);
      return true;
    }
  }
  return true;
}

const FieldDesc* FindByNumber(const std::vector<const FieldDesc*>& fields, uint32_t number) {
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const FieldDesc* f, uint32_t n) { return f->number < n; });
  return it != fields.end() && (*it)->number == number ? *it : nullptr;
}

// The fields numbered `number` that `r` has still to read.
size_t CountAhead(ProtoReader r, uint32_t number) {
  // `r` is a copy, so scanning ahead does not move the caller's reader. The scan ends early on
  // malformed input, which is harmless because the count serves only to reserve space.
  size_t n = 0;
  ProtoField f;
  while (r.Next(f)) n += f.number == number;
  return n;
}

bool ReadRecordProtoImpl(const TableBase& table, std::string_view wire, void* rec, Decoder& d) {
  ProtoReader r(wire);
  ProtoField f;
  const auto& fields = table.proto_fields();
  size_t hint = 0;  // fields usually arrive in number order, repeated ones in runs
  while (r.Next(f)) {
    const FieldDesc* desc = nullptr;
    // Tries the last matched field, then the one after it, and searches only if both miss. With
    // fields 1, 2 and 3 and input 1, 3, 3, 3, the first 3 is searched for and the rest hit at
    // once.
    if (hint < fields.size() && fields[hint]->number == f.number) {
      desc = fields[hint];
    } else if (hint + 1 < fields.size() && fields[hint + 1]->number == f.number) {
      desc = fields[++hint];
    } else {
      desc = FindByNumber(fields, f.number);
      // An unknown field number is skipped and leaves the hint in place, so data from a newer
      // schema still decodes.
      if (desc == nullptr) continue;
      hint = static_cast<size_t>(std::lower_bound(fields.begin(), fields.end(), desc,
                                                  [](const FieldDesc* a, const FieldDesc* b) {
                                                    return a->number < b->number;
                                                  }) -
                                 fields.begin());
    }
    const TypeInfo& type = *desc->type;
    void* member = desc->Member(rec);
    // A repeated record field (the items of a list answer) is sized once at its first element:
    // growing it one element at a time would move every record decoded so far at each step.
    if (type.kind == Kind::kVector && type.elem->kind == Kind::kRecord && type.size(member) == 0) {
      // The 1 stands for the element in hand, which the reader has already passed. Later elements
      // find the list non-empty and skip the count, which keeps the whole read linear.
      type.reserve(member, 1 + CountAhead(r, f.number));
    }
    if (!ReadValueProto(type, f, member, d)) {
      // A field without a JSON key appears in the error path by number, such as "#7".
      return desc->key.empty() ? d.AtKey(fmt::format("#{}", desc->number)) : d.AtKey(desc->key);
    }
  }
  if (!r.ok()) return d.Fail(r.error());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

void WriteRecordJSON(const TableBase& table, const void* record, JSONWriter& w) {
  WriteRecordJSONImpl(table, record, w);
}

std::string RecordToJSON(const TableBase& table, const void* record, const JSONOptions& options) {
  std::string out;
  JSONWriter w(&out, options);
  WriteRecordJSONImpl(table, record, w);
  return out;
}

// Goes through the text form so that omission rules, custom writers and time formatting give the
// same result as RecordToJSON.
void RecordToJSONValue(const TableBase& table, const void* record, json* out) {
  *out = json::parse(RecordToJSON(table, record, {}), nullptr, false);
}

// Members are filled in as they are read, so after an error the record may hold part of the input
// and should be discarded.
Status RecordFromJSONValue(const TableBase& table, const json& value, void* record) {
  Decoder d;
  if (!ReadRecordFromValue(table, value, record, d)) {
    return errors::Fail(d.ToError(table.name(), "JSON"));
  }
  return {};
}

Status RecordFromJSON(const TableBase& table, std::string_view text, void* record) {
  Decoder d;
  if (!ReadRecordFromText(table, text, record, d)) {
    return errors::Fail(d.ToError(table.name(), "JSON"));
  }
  return {};
}

namespace {
// Go's spelling of a type, for error messages.
std::string TypeName(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kFloat:
      return "float32";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kTime:
      return "Time";
    case Kind::kRawJSON:
      return "RawExtension";
    case Kind::kIntOrString:
      return "IntOrString";
    case Kind::kFreeJSON:
      return "interface {}";
    case Kind::kRecord:
      return t.table().name();
    // Wrapping types put a prefix on their element's name, so a list of optional strings reads
    // "[]*string".
    case Kind::kOptional:
      return "*" + TypeName(*t.elem);
    case Kind::kVector:
      return "[]" + TypeName(*t.elem);
    case Kind::kMap:
      return "map[string]" + TypeName(*t.elem);
  }
  return "value";
}
}  // namespace

// Appends to `out` without clearing it. The new writer has no open container, so it adds no comma;
// a caller building a larger text supplies its own separators.
void AppendValueJSONText(const TypeInfo& type, const void* value, const JSONOptions& options,
                         std::string* out) {
  JSONWriter w(out, options);
  WriteValueJSON(type, value, w);
}

Status ValueFromJSONText(const TypeInfo& type, std::string_view text, void* value) {
  Decoder d;
  if (!ReadValueFromText(type, text, value, d))
    return errors::Fail(d.ToError(TypeName(type), "JSON"));
  return {};
}

// The outermost record is written bare, without the tag and length that a nested record gets.
std::string RecordToProto(const TableBase& table, const void* record) {
  ProtoWriter w;
  WriteRecordProtoImpl(table, record, w);
  return w.Take();
}

// Visits the elements of one repeated field without decoding the rest of the record, so a large
// list can be handled item by item. fn receives the undecoded bytes of each element.
Status ForEachProtoElement(const TableBase& table, std::string_view key, std::string_view wire,
                           const std::function<Status(std::string_view bytes, size_t index)>& fn) {
  uint32_t number = 0;
  for (const auto& f : table.fields()) {
    if (f.key == key) number = f.number;
  }
  // Covers both a key the table does not know and a field that exists in JSON alone, since either
  // leaves the number at 0.
  if (number == 0) return errors::Fail("{} has no protobuf field {:?}", table.name(), key);
  ProtoReader r(wire);
  ProtoField f;
  size_t index = 0;
  while (r.Next(f)) {
    if (f.number != number) continue;
    if (f.wire_type != WireType::kLen) {
      return errors::Fail("cannot decode {} from protobuf: {}: unexpected wire type {}",
                          table.name(), key, static_cast<int>(f.wire_type));
    }
    // The index counts matching elements, not wire fields. An error from fn ends the walk and is
    // returned as it is.
    if (auto st = fn(f.bytes, index++); !st) return st;
  }
  // Malformed input is noticed when the reader reaches it, so fn may already have run for the
  // elements before it.
  if (!r.ok()) return errors::Fail("cannot decode {} from protobuf: {}", table.name(), r.error());
  return {};
}

// Fields missing from the wire keep what the record held, and lists are appended to, so pass in a
// fresh record for a clean decode.
Status RecordFromProto(const TableBase& table, std::string_view wire, void* record) {
  Decoder d;
  if (!ReadRecordProtoImpl(table, wire, record, d)) {
    return errors::Fail(d.ToError(table.name(), "protobuf"));
  }
  return {};
}

}  // namespace internal
}  // namespace vuvedu::codec
