/*
 * Builds, reads, copies and compares the dynamically typed values that templates work on. A value
 * either carries its own data or views a node inside a JSON document; in both cases one shared
 * pointer keeps the larger data alive. Size, At, Find and ForEachEntry hide that difference from
 * callers, and OwnDeep turns views into independent copies. A separate boxed flag marks a value
 * read from an interface-typed slot, which changes its static type and how a nil unboxes. The free
 * functions at the end switch on the type and treat the integer kinds in their default branches.
 */
#include "platform/template/value.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/template/template.h"
#include "platform/template/times.h"
#include "platform/template/values.h"

namespace vuvedu::tmpl {

using nlohmann::json;

Value Value::Nil() {
  Value v;
  v.type_ = Type::kNil;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.b_ = b;
  return v;
}

// The caller must pass a kind that keeps its payload in `i_`, such as those listed in IsInteger,
// since nothing checks it here.
Value Value::Int(std::int64_t i, Type type) {
  Value v;
  v.type_ = type;
  v.i_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.type_ = Type::kFloat64;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.s_ = std::move(s);
  return v;
}

Value Value::Duration(std::int64_t ns) { return Int(ns, Type::kDuration); }

// Null, booleans and numbers are copied out of the node; strings, arrays and objects stay views of
// it. `owner` must keep the document alive for such a view, and with a null owner the caller has
// to do so.
Value Value::JSON(const json& node, std::shared_ptr<void> owner, DataTyping typing) {
  Value v;
  v.typing_ = typing;
  switch (node.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      v.type_ = Type::kNil;
      return v;
    case json::value_t::boolean:
      v.type_ = Type::kBool;
      v.b_ = node.get<bool>();
      return v;
    // With kObject, 7 becomes an int64 and 9223372036854775808, one past the int64 limit, a
    // float64; with another typing 7 is a float64 as well. The signed case is tested first so that
    // a negative number never reaches the unsigned comparison, where -1 would look huge.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // A generic object holds an integer as an int64, and one past the int64 range as a
      // float64.
      if (typing == DataTyping::kObject &&
          (node.type() == json::value_t::number_integer ||
           node.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        v.type_ = Type::kInt64;
        v.i_ = node.get<std::int64_t>();
        return v;
      }
      [[fallthrough]];
    case json::value_t::number_float:
      v.type_ = Type::kFloat64;
      v.f_ = node.get<double>();
      return v;
    case json::value_t::string:
      v.type_ = Type::kString;
      break;
    case json::value_t::array:
    case json::value_t::binary:
      v.type_ = Type::kList;
      break;
    case json::value_t::object:
      v.type_ = Type::kMap;
      break;
  }
  // The view holds the node's address, so the document must not be changed in a way that moves or
  // removes the node while the value is in use.
  v.json_ = &node;
  v.obj_ = std::move(owner);
  return v;
}

// Copies of the returned value share this one list, so a change made through list() on one copy
// shows in the others. OwnDeep gives a separate list.
Value Value::NewList(Elem elem, ValueList items) {
  Value v;
  v.type_ = Type::kList;
  v.elem_ = elem;
  v.obj_ = std::make_shared<ValueList>(std::move(items));
  return v;
}

Value Value::NewMap(Elem elem, ValueMap items) {
  Value v;
  v.type_ = Type::kMap;
  v.elem_ = elem;
  v.obj_ = std::make_shared<ValueMap>(std::move(items));
  return v;
}

Value Value::Time(GoTime t) {
  Value v;
  v.type_ = Type::kTime;
  v.obj_ = std::make_shared<GoTime>(std::move(t));
  return v;
}

Value Value::Semver(SemverValue s) {
  Value v;
  v.type_ = Type::kSemver;
  v.obj_ = std::make_shared<SemverValue>(std::move(s));
  return v;
}

Value Value::Cert(CertValue c) {
  Value v;
  v.type_ = Type::kCert;
  v.obj_ = std::make_shared<CertValue>(std::move(c));
  return v;
}

Value Value::Boxed() const& {
  Value v = *this;
  v.boxed_ = true;
  return v;
}

Value Value::Boxed() && {
  boxed_ = true;
  return std::move(*this);
}

// A boxed nil has no concrete value inside, so it unboxes to the invalid value, while an unboxed
// nil comes back unchanged.
Value Value::Unboxed() const& {
  if (!boxed_) return *this;
  if (type_ == Type::kNil) return Value();
  Value v = *this;
  v.boxed_ = false;
  return v;
}

Value Value::Unboxed() && {
  if (boxed_ && type_ == Type::kNil) return Value();
  boxed_ = false;
  return std::move(*this);
}

bool Value::IsInteger() const {
  switch (type_) {
    case Type::kInt:
    case Type::kInt64:
    case Type::kUint8:
    case Type::kUint64:
    case Type::kDuration:
    case Type::kMonth:
    case Type::kWeekday:
      return true;
    default:
      return false;
  }
}

// The result points into this value or into the JSON document, so it must not outlive them. Taking
// it from a temporary that owns its text leaves it dangling.
std::string_view Value::AsString() const {
  if (json_) return json_->get_ref<const std::string&>();
  return s_;
}

std::size_t Value::Size() const {
  // A viewed text counts its bytes as an own one does: the JSON library's size() of any
  // scalar is 1, which would make every text of the data one long, and never empty.
  if (type_ == Type::kString) return AsString().size();
  if (json_) return json_->size();
  if (type_ == Type::kList) return list()->size();
  if (type_ == Type::kMap) return map()->size();
  return 0;
}

// Needs a list and `i` below Size(), as neither branch checks the range. An element viewed from
// JSON takes along the owner and the typing, so it stays valid after the list value is gone and
// reads its numbers the same way.
Value Value::At(std::size_t i) const {
  Value v = json_ ? JSON((*json_)[i], obj_, typing_) : (*list())[i];
  // An element of an interface list reports "interface {}" as its static type, while one of an int
  // list reports "int".
  if (elem_ == Elem::kAny) v.boxed_ = true;
  return v;
}

// Needs a map. A missing key returns false and leaves `*out` untouched; a key that holds nil
// returns true.
bool Value::Find(std::string_view key, Value* out) const {
  if (json_) {
    auto it = json_->find(key);
    if (it == json_->end()) return false;
    *out = JSON(*it, obj_, typing_);
  } else {
    const ValueMap& m = *map();
    auto it = m.find(key);
    if (it == m.end()) return false;
    *out = it->second;
  }
  if (elem_ == Elem::kAny) out->boxed_ = true;
  return true;
}

// Needs a map. The value given to `fn` may be a temporary of this loop, so `fn` must copy what it
// wants to keep.
void Value::ForEachEntry(const std::function<void(const std::string&, const Value&)>& fn) const {
  if (json_) {
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      Value v = JSON(*it, obj_, typing_);
      v.boxed_ = true;
      fn(it.key(), v);
    }
    return;
  }
  for (const auto& [k, item] : *map()) {
    if (elem_ == Elem::kAny) {
      fn(k, item.Boxed());
    } else {
      fn(k, item);
    }
  }
}

// Null for a JSON view as well as for other types, because a view has no ValueList behind it. Code
// that may meet views should go through Size and At.
ValueList* Value::list() const {
  if (type_ != Type::kList || json_) return nullptr;
  return static_cast<ValueList*>(obj_.get());
}

ValueMap* Value::map() const {
  if (type_ != Type::kMap || json_) return nullptr;
  return static_cast<ValueMap*>(obj_.get());
}

// These three casts trust the caller to have checked type() first, since the shared pointer has
// forgotten what it points to.
const GoTime& Value::time() const { return *static_cast<const GoTime*>(obj_.get()); }
const SemverValue& Value::semver() const { return *static_cast<const SemverValue*>(obj_.get()); }
const CertValue& Value::cert() const { return *static_cast<const CertValue*>(obj_.get()); }

// Rebuilds strings, lists and maps at every depth, so the result neither needs the JSON document
// nor shares a container with the source. Other types hold no view and are returned as they are.
Value Value::OwnDeep() const {
  Value plain = *this;
  plain.boxed_ = false;
  Value out;
  switch (type_) {
    case Type::kString:
      if (!json_) return *this;
      out = String(std::string(AsString()));
      break;
    case Type::kList: {
      ValueList items;
      items.reserve(Size());
      for (std::size_t i = 0; i < Size(); ++i) items.push_back(plain.At(i).Unboxed().OwnDeep());
      // A nil element stays nil, not invalid.
      for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].IsInvalid()) items[i] = Nil();
      out = NewList(elem_, std::move(items));
      break;
    }
    case Type::kMap: {
      ValueMap items;
      plain.ForEachEntry([&](const std::string& k, const Value& v) {
        // The nil test has to come before Unboxed, which would turn a boxed nil into an invalid
        // value.
        Value own = v.IsNilish() ? Nil() : v.Unboxed().OwnDeep();
        items.emplace(k, std::move(own));
      });
      out = NewMap(elem_, std::move(items));
      break;
    }
    default:
      return *this;
  }
  // The rebuilt value starts unboxed, so the source's flag is put back to keep its static type.
  out.boxed_ = boxed_;
  return out;
}

std::string ElemName(Elem e) {
  switch (e) {
    case Elem::kAny:
      return "interface {}";
    case Elem::kString:
      return "string";
    case Elem::kInt:
      return "int";
    case Elem::kAnyList:
      return "[]interface {}";
  }
  return "interface {}";
}

// Gives the concrete type and ignores boxing; a list of kAnyList elements reads "[][]interface
// {}". DeepEqual compares these texts, so two types given the same name here would count as the
// same type there.
std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Type::kInvalid:
    case Type::kNil:
      return "<nil>";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kInt64:
      return "int64";
    case Type::kUint8:
      return "uint8";
    case Type::kUint64:
      return "uint64";
    case Type::kFloat64:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kList:
      return "[]" + ElemName(v.elem());
    case Type::kMap:
      return "map[string]" + ElemName(v.elem());
    case Type::kTime:
      return "time.Time";
    case Type::kDuration:
      return "time.Duration";
    case Type::kMonth:
      return "time.Month";
    case Type::kWeekday:
      return "time.Weekday";
    case Type::kSemver:
      return "*semver.Version";
    case Type::kCert:
      return kCertTypeName;
  }
  return "<nil>";
}

// ToJSON writes the integer kinds as JSON integers, so they must be caught before Value::JSON,
// which turns them into int64 or float64.
std::string TypeName(const json& v) {
  // Integers reach JSON from the template's own int values; numbers of data are float64.
  if (v.is_number_integer() || v.is_number_unsigned()) return "int";
  return TypeName(Value::JSON(v));
}

std::string StaticTypeName(const Value& v) {
  if (v.boxed()) return "interface {}";
  return TypeName(v);
}

// Names the underlying kind rather than the type, so a duration is "int64" and a month "int". The
// basic types fall to the default because their kind and type names agree.
std::string KindName(const Value& v) {
  switch (v.type()) {
    case Type::kInvalid:
    case Type::kNil:
      return "invalid";
    case Type::kList:
      return "slice";
    case Type::kMap:
      return "map";
    case Type::kTime:
    case Type::kCert:
      return "struct";
    case Type::kSemver:
      return "ptr";
    case Type::kDuration:
      return "int64";
    case Type::kMonth:
    case Type::kWeekday:
      return "int";
    default:
      return TypeName(v);
  }
}

// Zero numbers and empty strings, lists and maps are false, but a time, version or certificate is
// true whatever it holds. A new type that is not an integer needs its own case, or the default
// reads it with AsInt.
bool IsTrue(const Value& v) {
  switch (v.type()) {
    case Type::kInvalid:
    case Type::kNil:
      return false;
    case Type::kBool:
      return v.AsBool();
    case Type::kFloat64:
      // NaN differs from 0 and so counts as true.
      return v.AsFloat() != 0;
    case Type::kString:
    case Type::kList:
    case Type::kMap:
      return v.Size() > 0;
    case Type::kTime:
    case Type::kSemver:
    case Type::kCert:
      return true;
    default:
      return v.AsInt() != 0;
  }
}

json ToJSON(const Value& v) {
  switch (v.type()) {
    case Type::kInvalid:
    case Type::kNil:
      return nullptr;
    case Type::kBool:
      return v.AsBool();
    case Type::kFloat64:
      return v.AsFloat();
    case Type::kString:
      return std::string(v.AsString());
    case Type::kList: {
      // Starting from an explicit array makes an empty list come out as [] and not null; the map
      // case does the same for {}.
      json out = json::array();
      for (std::size_t i = 0; i < v.Size(); ++i) out.push_back(ToJSON(v.At(i)));
      return out;
    }
    case Type::kMap: {
      json out = json::object();
      v.ForEachEntry([&](const std::string& k, const Value& e) { out[k] = ToJSON(e); });
      return out;
    }
    case Type::kTime:
      // The fraction loses its trailing zeros and vanishes when it is zero, and UTC prints as Z,
      // as in "2020-03-04T00:00:00Z".
      return TimeText(v.time(), "2006-01-02T15:04:05.999999999Z07:00");
    case Type::kSemver:
      return v.semver().version.String();
    case Type::kCert:
      return json{{"Cert", v.cert().cert}, {"Key", v.cert().key}};
    default:
      // Durations, months and weekdays lose their type here: 1.5 seconds becomes the number
      // 1500000000.
      return v.AsInt();
  }
}

// The type check comes first, so an int 1 and an int64 1 differ, as do empty lists of different
// element types. Invalid and nil share the name "<nil>" and are equal. Past this check both sides
// have matching payloads, which the accessors below rely on.
bool DeepEqual(const Value& a, const Value& b) {
  if (TypeName(a) != TypeName(b)) return false;
  switch (a.type()) {
    case Type::kInvalid:
    case Type::kNil:
      return true;
    case Type::kBool:
      return a.AsBool() == b.AsBool();
    case Type::kFloat64:
      return a.AsFloat() == b.AsFloat();
    case Type::kString:
      return a.AsString() == b.AsString();
    case Type::kList:
      if (a.Size() != b.Size()) return false;
      for (std::size_t i = 0; i < a.Size(); ++i)
        if (!DeepEqual(a.At(i), b.At(i))) return false;
      return true;
    case Type::kMap: {
      // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
      // need not be walked. The callback cannot stop the walk, so `same` makes the remaining
      // entries skip their comparison.
      if (a.Size() != b.Size()) return false;
      bool same = true;
      a.ForEachEntry([&](const std::string& k, const Value& x) {
        Value y;
        if (!same || !b.Find(k, &y) || !DeepEqual(x, y)) same = false;
      });
      return same;
    }
    case Type::kTime: {
      const GoTime &x = a.time(), &y = b.time();
      // Every field counts, not just the instant: midnight UTC and 01:00 at +0100 on the same day
      // are the same moment but not equal here.
      return x.sec == y.sec && x.nsec == y.nsec && x.offset == y.offset && x.zone == y.zone &&
             x.location == y.location && x.monotonic == y.monotonic && x.mono_ns == y.mono_ns;
    }
    case Type::kSemver:
      // Two equal versions still differ when their `original` fields do.
      return a.semver().version.String() == b.semver().version.String() &&
             a.semver().original == b.semver().original;
    case Type::kCert:
      return a.cert().cert == b.cert().cert && a.cert().key == b.cert().key;
    default:
      return a.AsInt() == b.AsInt();
  }
}

}  // namespace vuvedu::tmpl
