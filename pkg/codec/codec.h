// Records with two encodings: JSON and protobuf, from one field table.
//
// A record is a plain C++ struct plus one field table that says, for each member, its JSON key,
// its protobuf field number and its omission rule. One generic codec reads and writes both forms
// from that table, so adding a record (a resource, an API request or response message) means
// writing the struct and its table, nothing else.
//
// Declaring a record (header):
//
//   #include "pkg/codec/codec.h"
//
//   struct Destination {
//     std::string server;
//     std::string namespace_;
//     std::optional<int64_t> shard;
//     std::vector<std::string> tags;
//     std::map<std::string, std::string> labels;
//     codec::Time created_at;                 // by-value time: written as null when unset
//
//     bool operator==(const Destination&) const = default;   // deep equality, for free
//     static const codec::Table<Destination>& CodecTable();  // the one hook the codec needs
//   };
//
// Its table (in the .cc file):
//
//   const codec::Table<Destination>& Destination::CodecTable() {
//     static const codec::Table<Destination> table("Destination", {
//         codec::Field("server", 1, &Destination::server).Always(),
//         codec::Field("namespace", 2, &Destination::namespace_),   // omitted when empty
//         codec::Field("shard", 3, &Destination::shard),            // omitted when absent
//         codec::Field("tags", 4, &Destination::tags),
//         codec::Field("labels", 5, &Destination::labels),          // map: entries key 1 value 2
//         codec::Field("createdAt", 6, &Destination::created_at),   // always (null when unset)
//     });
//     return table;
//   }
//
// Using it:
//
//   std::string text = codec::ToJSON(dest);                 // keys in table order
//   std::string pretty = codec::ToJSON(dest, {.indent = 2});
//   codec::Result<Destination> back = codec::FromJSON<Destination>(text);
//   std::string wire = codec::ToProto(dest);                // protobuf wire format
//   codec::Result<Destination> again = codec::FromProto<Destination>(wire);
//   nlohmann::json value = codec::ToJSONValue(dest);        // a value (keys sorted), e.g. for YAML
//
// Member types the codec knows (any nesting of them):
//   std::string                    JSON text; protobuf string
//   bool, int32_t, int64_t,        JSON number (read also from a numeric text); protobuf varint
//   uint32_t, uint64_t
//   double, float                  JSON number; protobuf fixed64 / fixed32
//   codec::Bytes                   JSON base64 text; protobuf bytes
//   codec::Time                    JSON RFC 3339, second precision, UTC ("null" when unset);
//                                  protobuf Kubernetes Time message {seconds 1, nanos 2}
//   codec::RawJSON                 JSON: the embedded value itself; protobuf {raw 1: bytes}
//                                  (the Kubernetes raw extension)
//   codec::IntOrString             JSON number or text; protobuf {type 1, intVal 2, strVal 3}
//   nlohmann::json                 free-form JSON (objects written with sorted keys); protobuf
//                                  {raw 1: bytes of its JSON text}
//   a record (has CodecTable())    JSON object; protobuf embedded message
//   std::optional<X>               absent or present; presence survives both encodings
//   std::vector<X>                 JSON array; protobuf repeated field (packed input accepted)
//   std::map<std::string, X>       JSON object; protobuf repeated entry {key 1, value 2}
//   (a class derived from std::vector or std::map counts as one: list types with methods)
// A record cannot hold std::optional of itself (an incomplete type); a std::vector can.
// Shared Kubernetes metadata records (ObjectMeta, ListMeta, Condition, ...) are in
// pkg/apis/meta/v1 (namespace vuvedu::metav1).
//
// Omission rules (JSON; protobuf always skips empty scalars, lists and maps and absent optionals,
// which reads back the same):
//   - default: a member is omitted when empty (empty text, false, 0, empty list or map, absent
//     optional, null free-form value); except by-value records, by-value codec::Time and
//     IntOrString, which are always written (a record as an object even when all its keys are
//     omitted, a time as null when unset).
//   - .Always(): always written. An empty list or map is written as [] or {}; add
//     .EmptyAsNull() to write null instead. An absent optional is written as null.
//   - .OmitEmpty(): omitted when empty, also for by-value records (empty = every field empty)
//     and times.
//   - .Present(): as .Always() in JSON, and in protobuf an empty scalar or text is written too
//     (a proto2 field that is set to its zero value), for request fields a peer must see.
//   - .SkipNullItems(): on a list, JSON null items stand for absent entries and are dropped
//     when reading (by default a null item reads as an empty item).
// Special members:
//   - JSON only (apiVersion, kind): field number 0. Protobuf only: JSON key "".
//   - codec::Inline("protoName", n, &T::member): the member record's keys sit at this record's
//     level in JSON; in protobuf it is one embedded message under number n.
//   - Members left out of the table are in memory only.
// Reading: FromJSON decodes the text in one pass straight into the record (a RawJSON member keeps
// its text as written); FromJSONValue walks an already parsed value. Unknown JSON keys and
// unknown protobuf fields are ignored; JSON null leaves a member
// empty (absent for optionals). Bad input (wrong JSON types, truncated or malformed protobuf,
// invalid base64, out-of-range numbers) gives an error naming the record and the field path,
// e.g. `cannot decode Application from JSON: spec.source.repoURL: expected a string, got number`.
// Nothing crashes and nothing is thrown.
//
// Records with a writer of their own keep the table (for protobuf and as documentation) and set
// hooks: `codec::Table<T>(name, {...}).WithJSONWriter(&WriteT).WithJSONReader(&ReadT)`; the
// hooks take over JSON for that record wherever it appears (nested, listed, as a map value).
//
// Tables live in function-local statics: building them is thread-safe and lazy, and encoding
// and decoding are safe from any number of threads.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::codec {

template <typename T>
using Result = errors::Result<T>;
using Status = errors::Status;

// A point in time; the epoch (time_since_epoch() == 0) counts as unset, as Kubernetes' zero time
// does on the wire. Same type as duration::Time of util/duration.
using Time = std::chrono::system_clock::time_point;
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// Binary data: base64 text in JSON, bytes in protobuf. A std::string in every other respect.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit on purpose
};

// A JSON document kept as text (the Kubernetes raw extension). Empty text means no value.
struct RawJSON : std::string {
  using std::string::string;
  RawJSON() = default;
  RawJSON(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit on purpose
};

// Kubernetes integer-or-text.
struct IntOrString {
  enum class Type : int64_t { kInt = 0, kString = 1 };
  Type type = Type::kInt;
  int32_t int_val = 0;
  std::string str_val;

  static IntOrString FromInt(int32_t v) { return {Type::kInt, v, {}}; }
  static IntOrString FromString(std::string s) { return {Type::kString, 0, std::move(s)}; }
  // The value as text: the number in decimal, or the text.
  std::string String() const;
  bool operator==(const IntOrString&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Encoding and decoding.

struct JSONOptions {
  // Spaces per level; 0 writes compact JSON.
  int indent = 0;
  // Escape <, > and & as \u003c, \u003e, \u0026, as Go's encoder does by default.
  bool escape_html = true;
};

template <typename T>
class Table;

// JSON text of a record, keys in table order.
template <typename T>
std::string ToJSON(const T& record, const JSONOptions& options = {});
// The JSON value of a record (nlohmann::json sorts object keys). Include <nlohmann/json.hpp>
// where you call it.
template <typename T, typename J = nlohmann::json>
J ToJSONValue(const T& record);
// Decodes JSON text (or a JSON value) into a new record / over an existing one (merging: members
// whose keys are absent keep their values).
template <typename T>
Result<T> FromJSON(std::string_view text);
template <typename T>
Status FromJSON(std::string_view text, T& record);
template <typename T>
Result<T> FromJSONValue(const nlohmann::json& value);
template <typename T>
Status FromJSONValue(const nlohmann::json& value, T& record);

// Protobuf wire format of a record.
template <typename T>
std::string ToProto(const T& record);
template <typename T>
Result<T> FromProto(std::string_view wire);
template <typename T>
Status FromProto(std::string_view wire, T& record);

// Walks the protobuf form of a list message (a record whose repeated record field "items"
// holds the elements, such as AppProjectList) one element at a time: each is decoded into a
// fresh element record and handed to `fn` (Status(Element&)), in order, and dropped when `fn`
// returns; the list's other fields are skipped. A long list answer is so never held decoded as
// a whole, only the element at hand and what `fn` keeps. Errors: a malformed message or element
// (as FromProto names them, with the element's index), or the first error of `fn`, which ends
// the walk.
//
//   auto st = codec::ForEachListItem<AppProjectList>(wire, [&](AppProject& p) -> Status {
//     std::cout << p.metadata.name << "\n";
//     return {};
//   });
template <typename List, typename Fn>
Status ForEachListItem(std::string_view wire, Fn&& fn);

// Writes free-form JSON in this codec's style (Go escaping, optional indent).
std::string WriteJSONText(const nlohmann::json& value, const JSONOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Writing JSON by hand (custom writers). Commas and indentation are handled by the writer.
class JSONWriter {
 public:
  explicit JSONWriter(std::string* out, const JSONOptions& options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's key.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A JSON value given as text (re-indented when indenting); invalid text is written as null.
  void RawValue(std::string_view json_text);
  // A free-form value.
  void Value(const nlohmann::json& value);
  // A record, through its table.
  template <typename T>
  void Record(const T& record);

  const JSONOptions& options() const { return options_; }

 private:
  void Separate();
  void Newline();

  std::string* out_;
  JSONOptions options_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Tables. What follows is the machinery behind Field/Inline/Table; most users need only those
// three names.

namespace internal {

class TableBase;
class Decoder;
class ProtoWriter;
struct ProtoField;

enum class Kind {
  kString,
  kBool,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kDouble,
  kFloat,
  kBytes,
  kTime,
  kRawJSON,
  kIntOrString,
  kFreeJSON,
  kRecord,
  kOptional,
  kVector,
  kMap,
};

// How to reach into a value of one C++ type; built once per type by TypeOf<M>().
struct TypeInfo {
  Kind kind;
  const TypeInfo* elem = nullptr;         // optional, vector, map: the held type
  const TableBase& (*table)() = nullptr;  // record
  // optional
  bool (*has)(const void*) = nullptr;
  const void* (*get)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;  // makes the value present, returns it
  void (*reset)(void*) = nullptr;
  // vector and map
  size_t (*size)(const void*) = nullptr;
  void (*clear)(void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;  // vector
  void* (*append)(void*) = nullptr;                  // vector
  void (*reserve)(void*, size_t) = nullptr;          // vector
  void (*for_each)(const void*, void* ctx,
                   void (*fn)(void* ctx, const std::string& key, const void* value)) = nullptr;
  void* (*slot)(void*, const std::string& key) = nullptr;  // map: value for key, inserted
};

template <typename M>
const TypeInfo& TypeOf();

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};
// std::vector and std::map, or classes derived from them (list types with methods).
template <typename M>
concept VectorLike = requires {
  typename M::value_type;
}
&&std::is_base_of_v<std::vector<typename M::value_type>, M>;
template <typename M>
concept MapLike = requires {
  typename M::mapped_type;
}
&&std::is_base_of_v<std::map<std::string, typename M::mapped_type>, M>;

template <typename M>
concept HasCodecTable = requires {
  {M::CodecTable()};
};

template <typename M>
const TableBase& TableBaseOf();

template <typename M>
const TypeInfo& MakeTypeInfo() {
  static const TypeInfo info = [] {
    TypeInfo t{Kind::kString};
    if constexpr (std::is_same_v<M, std::string>) {
      t.kind = Kind::kString;
    } else if constexpr (std::is_same_v<M, bool>) {
      t.kind = Kind::kBool;
    } else if constexpr (std::is_same_v<M, int32_t>) {
      t.kind = Kind::kInt32;
    } else if constexpr (std::is_same_v<M, int64_t>) {
      t.kind = Kind::kInt64;
    } else if constexpr (std::is_same_v<M, uint32_t>) {
      t.kind = Kind::kUint32;
    } else if constexpr (std::is_same_v<M, uint64_t>) {
      t.kind = Kind::kUint64;
    } else if constexpr (std::is_same_v<M, double>) {
      t.kind = Kind::kDouble;
    } else if constexpr (std::is_same_v<M, float>) {
      t.kind = Kind::kFloat;
    } else if constexpr (std::is_same_v<M, Bytes>) {
      t.kind = Kind::kBytes;
    } else if constexpr (std::is_same_v<M, Time>) {
      t.kind = Kind::kTime;
    } else if constexpr (std::is_same_v<M, RawJSON>) {
      t.kind = Kind::kRawJSON;
    } else if constexpr (std::is_same_v<M, IntOrString>) {
      t.kind = Kind::kIntOrString;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
      t.kind = Kind::kFreeJSON;
    } else if constexpr (IsOptional<M>::value) {
      using E = typename M::value_type;
      t.kind = Kind::kOptional;
      t.elem = &TypeOf<E>();
      t.has = [](const void* p) { return static_cast<const M*>(p)->has_value(); };
      t.get = [](const void* p) -> const void* { return &**static_cast<const M*>(p); };
      t.emplace = [](void* p) -> void* {
        auto* o = static_cast<M*>(p);
        if (!o->has_value()) o->emplace();
        return &**o;
      };
      t.reset = [](void* p) { static_cast<M*>(p)->reset(); };
    } else if constexpr (VectorLike<M>) {
      using E = typename M::value_type;
      t.kind = Kind::kVector;
      t.elem = &TypeOf<E>();
      t.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
      t.clear = [](void* p) { static_cast<M*>(p)->clear(); };
      t.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const M*>(p))[i]; };
      t.append = [](void* p) -> void* { return &static_cast<M*>(p)->emplace_back(); };
      t.reserve = [](void* p, size_t n) { static_cast<M*>(p)->reserve(n); };
    } else if constexpr (MapLike<M>) {
      using E = typename M::mapped_type;
      t.kind = Kind::kMap;
      t.elem = &TypeOf<E>();
      t.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
      t.clear = [](void* p) { static_cast<M*>(p)->clear(); };
      t.for_each = [](const void* p, void* ctx,
                      void (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, k, &v);
      };
      t.slot = [](void* p, const std::string& key) -> void* { return &(*static_cast<M*>(p))[key]; };
    } else if constexpr (HasCodecTable<M>) {
      t.kind = Kind::kRecord;
      t.table = &TableBaseOf<M>;
    } else {
      static_assert(sizeof(M) == 0, "codec: unsupported member type");
    }
    return t;
  }();
  return info;
}

template <typename M>
const TypeInfo& TypeOf() {
  return MakeTypeInfo<std::remove_cv_t<M>>();
}

enum class Omit { kDefault, kEmpty, kAlways };

struct FieldDesc {
  std::string key;      // JSON key; empty: protobuf only
  uint32_t number = 0;  // protobuf field number; 0: JSON only
  Omit omit = Omit::kDefault;
  bool empty_as_null = false;
  bool present = false;          // protobuf: written also when empty
  bool skip_null_items = false;  // JSON list: null items are left out when reading
  bool inline_member = false;
  const TypeInfo* type = nullptr;
  // Where the member sits inside its record, in bytes. An offset rather than a per-member
  // accessor object: a table entry is plain data, which keeps every record's table cheap to
  // compile.
  std::ptrdiff_t offset = 0;

  const void* Member(const void* record) const { return static_cast<const char*>(record) + offset; }
  void* Member(void* record) const { return static_cast<char*>(record) + offset; }
};

// The byte offset a pointer to a data member stands for. In the Itanium C++ ABI (GCC and Clang
// on every platform this builds for) such a pointer is exactly that offset, base classes already
// accounted for.
template <typename T, typename M>
[[gnu::always_inline]] inline std::ptrdiff_t MemberOffset(M T::*member) {
  static_assert(sizeof(member) == sizeof(std::ptrdiff_t), "codec: unexpected member pointer ABI");
  return std::bit_cast<std::ptrdiff_t>(member);
}

// A table entry as a table declaration writes it: plain data, trivially copied and destroyed,
// and Field, Inline and the options are always inlined, so that a record's table compiles to a
// few stores per field instead of a call, a string copy and its clean-ups per field and per
// option. The table turns the entries into FieldDescs (codec.cc). The key is only viewed: it
// lives until the table is built. Measured on the unit with the most records (the application
// types, sanitizer build): its tables' code shrank by a fifth and the unit compiled about 14 %
// faster.
struct FieldInit {
  std::string_view key;
  uint32_t number = 0;
  Omit omit = Omit::kDefault;
  bool empty_as_null = false;
  bool present = false;
  bool skip_null_items = false;
  bool inline_member = false;
  const TypeInfo* type = nullptr;
  std::ptrdiff_t offset = 0;
};

using JSONWriteHook = void (*)(const void* record, JSONWriter& w);
using JSONReadHook = Status (*)(const nlohmann::json& value, void* record);

class TableBase {
 public:
  // The table of `count` entries; `at(entries, i)` gives entry i (codec.cc).
  TableBase(std::string_view name, const void* entries, size_t count,
            const FieldInit& (*at)(const void* entries, size_t i));
  // Moving keeps the field storage (proto_fields() points into it); copying would not.
  TableBase(TableBase&&) = default;
  TableBase(const TableBase&) = delete;
  TableBase& operator=(const TableBase&) = delete;
  const std::string& name() const { return data_->name; }
  const std::vector<FieldDesc>& fields() const { return data_->fields; }
  // The protobuf fields (number > 0) in ascending number order, as they are written.
  const std::vector<const FieldDesc*>& proto_fields() const { return data_->proto_fields; }
  // Where each JSON key lands (inline members flattened); built on first use.
  struct JSONIndex;
  const JSONIndex& json_index() const;

  JSONWriteHook json_writer = nullptr;
  JSONReadHook json_reader = nullptr;

 private:
  // What the table describes, kept for the whole process and never freed, so that a table is
  // trivially destroyed: the tables are function statics, and threads that still decode while
  // the process exits (a server's informer handlers, say) would otherwise read fields that the
  // exit had already freed.
  struct Data {
    std::string name;
    std::vector<FieldDesc> fields;
    std::vector<const FieldDesc*> proto_fields;
    std::once_flag index_once;
    std::shared_ptr<const JSONIndex> index;
  };
  Data* data_;
};

template <typename M>
const TableBase& TableBaseOf() {
  return M::CodecTable();
}

// Type-erased entry points (codec.cc).
void WriteRecordJSON(const TableBase& table, const void* record, JSONWriter& w);
void RecordToJSONValue(const TableBase& table, const void* record, nlohmann::json* out);
std::string RecordToJSON(const TableBase& table, const void* record, const JSONOptions& options);
Status RecordFromJSON(const TableBase& table, std::string_view text, void* record);
Status RecordFromJSONValue(const TableBase& table, const nlohmann::json& value, void* record);
std::string RecordToProto(const TableBase& table, const void* record);
Status RecordFromProto(const TableBase& table, std::string_view wire, void* record);
// Calls `fn` with the bytes of each length-delimited occurrence of the field of `table` whose
// JSON key is `key`, in order.
Status ForEachProtoElement(const TableBase& table, std::string_view key, std::string_view wire,
                           const std::function<Status(std::string_view bytes, size_t index)>& fn);

}  // namespace internal

// One member of a record's table, made by Field or Inline. Options chain:
//   codec::Field("project", 3, &Spec::project).Always()
template <typename T>
class FieldSpec {
 public:
  [[gnu::always_inline]] constexpr explicit FieldSpec(const internal::FieldInit& init)
      : init_(init) {}
  // Always written in JSON, also when empty.
  [[gnu::always_inline]] constexpr FieldSpec Always() const {
    FieldSpec f = *this;
    f.init_.omit = internal::Omit::kAlways;
    return f;
  }
  // Omitted from JSON when empty, also for by-value records and times.
  [[gnu::always_inline]] constexpr FieldSpec OmitEmpty() const {
    FieldSpec f = *this;
    f.init_.omit = internal::Omit::kEmpty;
    return f;
  }
  // With Always(): an empty list or map is written as null rather than [] or {}.
  [[gnu::always_inline]] constexpr FieldSpec EmptyAsNull() const {
    FieldSpec f = *this;
    f.init_.empty_as_null = true;
    return f;
  }
  // Present in both forms also when empty, as a set proto2 field is: JSON writes it as with
  // Always(), and protobuf writes the empty text, false or 0 instead of skipping it. For request
  // fields a peer must see even at their zero value.
  [[gnu::always_inline]] constexpr FieldSpec Present() const {
    FieldSpec f = *this;
    f.init_.omit = internal::Omit::kAlways;
    f.init_.present = true;
    return f;
  }
  // For a list: null items in JSON are absent entries and are dropped when reading, rather
  // than read as empty items.
  [[gnu::always_inline]] constexpr FieldSpec SkipNullItems() const {
    FieldSpec f = *this;
    f.init_.skip_null_items = true;
    return f;
  }
  [[gnu::always_inline]] constexpr const internal::FieldInit& init() const { return init_; }

 private:
  internal::FieldInit init_;
};

// A member with its JSON key ("" for protobuf only) and protobuf number (0 for JSON only).
template <typename T, typename M>
[[gnu::always_inline]] inline FieldSpec<T> Field(std::string_view json_key, uint32_t number,
                                                 M T::*member) {
  return FieldSpec<T>(internal::FieldInit{.key = json_key,
                                          .number = number,
                                          .type = &internal::TypeOf<M>(),
                                          .offset = internal::MemberOffset(member)});
}

// A record member whose keys are flattened into this record's JSON object, and which is one
// embedded message (number) in protobuf. `proto_name` names it in error messages.
template <typename T, typename M>
[[gnu::always_inline]] inline FieldSpec<T> Inline(std::string_view proto_name, uint32_t number,
                                                  M T::*member) {
  static_assert(internal::HasCodecTable<M>, "codec::Inline needs a record member");
  internal::FieldInit init = Field(proto_name, number, member).init();
  init.inline_member = true;
  return FieldSpec<T>(init);
}

// The field table of record T.
template <typename T>
class Table : public internal::TableBase {
 public:
  Table(std::string_view name, std::initializer_list<FieldSpec<T>> fields)
      : internal::TableBase(name, fields.begin(), fields.size(), &EntryAt) {}

  using JSONWriteFn = void (*)(const T& record, JSONWriter& w);
  using JSONReadFn = Status (*)(const nlohmann::json& value, T& record);

  // Replaces the table-driven JSON writer / reader of this record (plain functions, no
  // captures). The table stays in charge of protobuf.
  Table WithJSONWriter(JSONWriteFn fn) && {
    Slots().write = fn;
    json_writer = [](const void* r, JSONWriter& w) { Slots().write(*static_cast<const T*>(r), w); };
    return std::move(*this);
  }
  Table WithJSONReader(JSONReadFn fn) && {
    Slots().read = fn;
    json_reader = [](const nlohmann::json& v, void* r) {
      return Slots().read(v, *static_cast<T*>(r));
    };
    return std::move(*this);
  }

 private:
  static const internal::FieldInit& EntryAt(const void* entries, size_t i) {
    return static_cast<const FieldSpec<T>*>(entries)[i].init();
  }
  // TableBase holds stateless trampolines; the per-type functions live here.
  struct HookSlots {
    JSONWriteFn write = nullptr;
    JSONReadFn read = nullptr;
  };
  static HookSlots& Slots() {
    static HookSlots slots;
    return slots;
  }
};

// ---------------------------------------------------------------------------------------------
// Template definitions.

template <typename T>
std::string ToJSON(const T& record, const JSONOptions& options) {
  return internal::RecordToJSON(T::CodecTable(), &record, options);
}
template <typename T, typename J>
J ToJSONValue(const T& record) {
  J out;
  internal::RecordToJSONValue(T::CodecTable(), &record, &out);
  return out;
}
template <typename T>
Status FromJSON(std::string_view text, T& record) {
  return internal::RecordFromJSON(T::CodecTable(), text, &record);
}
template <typename T>
Result<T> FromJSON(std::string_view text) {
  T record{};
  if (auto st = FromJSON(text, record); !st) return std::unexpected(std::move(st.error()));
  return record;
}
template <typename T>
Status FromJSONValue(const nlohmann::json& value, T& record) {
  return internal::RecordFromJSONValue(T::CodecTable(), value, &record);
}
template <typename T>
Result<T> FromJSONValue(const nlohmann::json& value) {
  T record{};
  if (auto st = FromJSONValue(value, record); !st) return std::unexpected(std::move(st.error()));
  return record;
}
template <typename T>
std::string ToProto(const T& record) {
  return internal::RecordToProto(T::CodecTable(), &record);
}
template <typename T>
Status FromProto(std::string_view wire, T& record) {
  return internal::RecordFromProto(T::CodecTable(), wire, &record);
}
template <typename T>
Result<T> FromProto(std::string_view wire) {
  T record{};
  if (auto st = FromProto(wire, record); !st) return std::unexpected(std::move(st.error()));
  return record;
}
template <typename List, typename Fn>
Status ForEachListItem(std::string_view wire, Fn&& fn) {
  using Item = typename decltype(List::items)::value_type;
  return internal::ForEachProtoElement(
      List::CodecTable(), "items", wire, [&](std::string_view bytes, size_t index) -> Status {
        Item item{};
        if (auto st = FromProto(bytes, item); !st) {
          return std::unexpected(errors::Error::Wrap(fmt::format("items[{}]", index), st.error()));
        }
        return fn(item);
      });
}

template <typename T>
void JSONWriter::Record(const T& record) {
  internal::WriteRecordJSON(T::CodecTable(), &record, *this);
}

}  // namespace vuvedu::codec
