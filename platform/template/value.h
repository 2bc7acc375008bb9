// The values that templates compute with, typed the way the template language types them.
//
// The language's values carry types: a literal 1 is an "int", the sum `add 1 2` an "int64", a
// number read from JSON parameters a "float64"; a list made by `list` is a "[]interface {}",
// one made by `splitList` a "[]string"; `now` gives a "time.Time", `semver` a
// "*semver.Version". The types decide what prints, what compares ("eq 1 1.0" fails: int against
// float64), which functions accept a value and what errors say, so every value keeps its type.
//
//   Value n = Value::Int(3);                       // int
//   Value s = Value::String("web");                // string
//   Value p = Value::JSON(params);                 // a view: map[string]interface {}
//   Value l = Value::NewList(Elem::kString, {s});  // []string
//   l.Type();                                      // Type::kList
//   TypeName(l);                                   // "[]string"
//
// Data handed to Execute is viewed in place, not copied: a view of a JSON object is a
// map[string]interface {}, of an array a []interface {}, of null a nil, and of a number what
// the view's DataTyping says: a float64 as JSON decoding gives every number, or, for generic
// objects, an int64 for an integer and a float64 for the rest. Every view read out of a view
// (a field, an element, a loop's value) keeps its typing. Lists and maps that functions make are
// shared by reference, as the language's maps and slices are: `set` changes the map that every
// holder of it sees. A template that changes maps runs on an owned copy of its data (OwnDeep), so
// the caller's data is never written.
//
// A value read out of a container of interface values (a field of a map[string]interface {},
// an element of a []interface {}) is "boxed": its static type is interface {}. The language
// tells such values apart in a few places (a nil read from a map fails a field access with
// "nil pointer evaluating interface {}.x"; errors name "interface {}"), and unboxes every
// command's result, a boxed nil becoming the invalid value ("<no value>").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver/semver.h"

namespace vuvedu::tmpl {

enum class DataTyping : std::uint8_t;  // template.h

enum class Type : std::uint8_t {
  kInvalid,   // no value at all: a missing map key, a nil after unboxing
  kNil,       // a nil interface (a JSON null, the literal nil)
  kBool,
  kInt,       // Go's int
  kInt64,
  kUint8,     // a byte of a text (`index "abc" 0`)
  kUint64,
  kFloat64,
  kString,
  kList,      // a slice; Elem tells its element type
  kMap,       // a map from text; Elem tells its value type
  kTime,      // time.Time
  kDuration,  // time.Duration
  kMonth,     // time.Month
  kWeekday,   // time.Weekday
  kSemver,    // *semver.Version
  kCert,      // the library's certificate record {Cert, Key}
};

// The element type of lists and value type of maps.
enum class Elem : std::uint8_t {
  kAny,      // interface {}
  kString,   // string
  kInt,      // int
  kAnyList,  // []interface {}
};

// A point in time with its zone, as time.Time holds it. Seconds and nanoseconds apart, so that
// every year from 0 to 9999 (and far beyond) is exact.
struct GoTime {
  std::int64_t sec = 0;       // since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;      // 0 to 999999999
  std::int32_t offset = 0;    // seconds east of UTC
  std::string zone = "UTC";   // the abbreviation printed for MST; empty: the offset
  std::string location;       // "UTC", "Local", a zone name, or empty for a fixed zone
  bool monotonic = false;     // carries a reading of the process's clock (`now`)
  std::int64_t mono_ns = 0;   // that reading, in nanoseconds since the process started
};

struct SemverValue {
  semver::Version version;
  std::string original;
};

struct CertValue {
  std::string cert;
  std::string key;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;  // the invalid value
  static Value Nil();
  static Value Bool(bool b);
  static Value Int(std::int64_t v, Type type = Type::kInt);
  static Value Float(double v);
  static Value String(std::string s);
  static Value Duration(std::int64_t ns);
  // A view of `node`, which must outlive the value unless `owner` keeps it alive; its numbers
  // typed by `typing` (by default as decoded JSON).
  static Value JSON(const nlohmann::json& node, std::shared_ptr<void> owner = {},
                    DataTyping typing = {});
  static Value NewList(Elem elem, ValueList items = {});
  static Value NewMap(Elem elem, ValueMap items = {});
  static Value Time(GoTime t);
  static Value Semver(SemverValue v);
  static Value Cert(CertValue c);

  Type type() const { return type_; }
  bool boxed() const { return boxed_; }
  // The value as read out of an interface slot, and back.
  Value Boxed() const&;
  Value Boxed() &&;
  Value Unboxed() const&;
  Value Unboxed() &&;

  bool IsInvalid() const { return type_ == Type::kInvalid; }
  bool IsNilish() const { return type_ == Type::kInvalid || type_ == Type::kNil; }
  // Signed or unsigned integers of any width.
  bool IsInteger() const;
  bool IsNumber() const { return IsInteger() || type_ == Type::kFloat64; }
  bool IsJSONView() const { return json_ != nullptr; }

  bool AsBool() const { return b_; }
  std::int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  // The text of a string.
  std::string_view AsString() const;

  // Lists and maps, owned or viewed.
  Elem elem() const { return elem_; }
  // The length `len` gives, owned or viewed alike: the bytes of a text, the elements of a list
  // or map; 0 for anything else.
  std::size_t Size() const;
  // Element `i` of a list (boxed when the list holds interface values).
  Value At(std::size_t i) const;
  // The value under `key` of a map (boxed when the map holds interface values); false when the
  // map lacks it.
  bool Find(std::string_view key, Value* out) const;
  // Calls `fn(key, value)` for each entry of a map in key order.
  void ForEachEntry(const std::function<void(const std::string&, const Value&)>& fn) const;

  // The owned containers behind a list or map; null for views and other values.
  ValueList* list() const;
  ValueMap* map() const;
  const GoTime& time() const;
  const SemverValue& semver() const;
  const CertValue& cert() const;

  // The value with every viewed list, map and text copied into owned ones (deeply).
  Value OwnDeep() const;

  // The viewed JSON node and what keeps it alive (views only), for loops that walk it directly.
  const nlohmann::json* json_node() const { return json_; }
  const std::shared_ptr<void>& holder() const { return obj_; }
  DataTyping typing() const { return typing_; }

 private:
  Type type_ = Type::kInvalid;
  bool boxed_ = false;
  Elem elem_ = Elem::kAny;
  DataTyping typing_{};  // of a view's numbers
  union {
    bool b_;
    std::int64_t i_ = 0;
    double f_;
  };
  const nlohmann::json* json_ = nullptr;  // a view
  std::string s_;                         // an own text
  std::shared_ptr<void> obj_;             // owned container or record, or a view's owner
};

// The value's Go type as "%T" prints it ("int", "[]interface {}", "*semver.Version", "<nil>").
std::string TypeName(const Value& v);
// The type name of the certificate record that genCA and its kin return: a name of this
// engine's own, as no other package's type is behind it.
inline constexpr char kCertTypeName[] = "tmpl.certificate";
// The type that a boxed value shows where the language names the static type.
std::string StaticTypeName(const Value& v);
// The value's kind as reflection names it ("int", "slice", "map", "struct", "ptr", "invalid").
std::string KindName(const Value& v);
// The element type's name ("interface {}", "string", ...).
std::string ElemName(Elem e);

// The truth the language gives a value: false, 0, "", nil and empty containers are false;
// records and times are true.
bool IsTrue(const Value& v);

// The value as JSON, as the JSON encoder writes it: times as RFC 3339 text, semantic versions
// as their text, certificates as {"Cert", "Key"}; integers stay integers.
nlohmann::json ToJSON(const Value& v);

// Deep equality of two values of the same shape, as the library's deepEqual answers it
// (types must match).
bool DeepEqual(const Value& a, const Value& b);

}  // namespace vuvedu::tmpl
