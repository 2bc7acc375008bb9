/*
 * Implements the template language's built-in functions and the table that finds them by name.
 * Table() pairs each name with its parameter kinds and a callable, and the lookups at the end read
 * only that table. The comparison functions unwrap their arguments with Indirect and then share
 * Equal and Less, which sort values into classes before comparing. The html, js and urlquery
 * functions first join their arguments into one text through EscaperArg and then escape it.
 * Failures come back as error results, which the callers here pass on by message.
 */
#include "platform/template/builtins.h"

#include <algorithm>
#include <map>

#include "platform/template/escape.h"
#include "platform/template/format.h"
#include "platform/template/text.h"

namespace vuvedu::tmpl {

namespace {

// The comparison classes of the language: values of one class compare with each other (signed
// and unsigned integers with each other too); everything else only by equality, if at all.
enum class Basic { kBool, kInt, kUint, kFloat, kString, kOther };

// Durations, months and weekdays count as signed integers, so they compare with plain integers by
// number. Lists, maps, version objects, nil and nothing fall to kOther, which Less refuses and
// Equal treats case by case.
Basic BasicKind(const Value& v) {
  switch (v.type()) {
    case Type::kBool:
      return Basic::kBool;
    case Type::kInt:
    case Type::kInt64:
    case Type::kDuration:
    case Type::kMonth:
    case Type::kWeekday:
      return Basic::kInt;
    case Type::kUint8:
    case Type::kUint64:
      return Basic::kUint;
    case Type::kFloat64:
      return Basic::kFloat;
    case Type::kString:
      return Basic::kString;
    default:
      return Basic::kOther;
  }
}

// The value out of its interface box; nil and nothing alike as nothing.
Value Indirect(const Value& v) {
  Value u = v.Unboxed();
  if (u.type() == Type::kNil) return Value();
  return u;
}

bool Comparable(const Value& v) {
  switch (v.type()) {
    case Type::kList:
    case Type::kMap:
      return false;
    default:
      return true;
  }
}

// Expects operands already passed through Indirect, so that nil arrives as an invalid value.
// Classes that differ are settled first; after that both operands share one class and a single
// switch is enough.
errors::Result<bool> Equal(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka != kb) {
    // The sign is tested before the cast, since -1 cast to unsigned would equal the largest 64-bit
    // value. With the test, -1 against that value is false and 3 against unsigned 3 is true.
    if (ka == Basic::kInt && kb == Basic::kUint)
      return a.AsInt() >= 0 && static_cast<std::uint64_t>(a.AsInt()) ==
                                   static_cast<std::uint64_t>(b.AsInt());
    if (ka == Basic::kUint && kb == Basic::kInt)
      return b.AsInt() >= 0 && static_cast<std::uint64_t>(a.AsInt()) ==
                                   static_cast<std::uint64_t>(b.AsInt());
    // Nothing against a value of a basic class is simply unequal, while two present values of
    // different classes, such as 1 and "1", are an error.
    if (!a.IsInvalid() && !b.IsInvalid()) return errors::Fail("incompatible types for comparison");
    return false;
  }
  switch (ka) {
    case Basic::kBool:
      return a.AsBool() == b.AsBool();
    case Basic::kInt:
    case Basic::kUint:
      return a.AsInt() == b.AsInt();
    case Basic::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Basic::kString:
      return a.AsString() == b.AsString();
    case Basic::kOther:
      break;
  }
  // Both operands are kOther from here on. Two absent values are equal and one absent value is
  // unequal to anything present; this has to be settled before the type names are compared.
  if (a.IsInvalid() || b.IsInvalid()) return a.IsInvalid() == b.IsInvalid();
  if (TypeName(a) != TypeName(b)) {
    Value pair[] = {a, b};
    return errors::Fail("non-comparable types {}: {}, {}: {}", Sprintf("%s", {pair, 1}),
                        TypeName(a), TypeName(b), ValueText(b));
  }
  // Lists and maps have no equality in this language, even with the same contents, so they must be
  // turned away before DeepEqual below could compare them.
  if (!Comparable(b)) {
    Value one[] = {b};
    return errors::Fail("non-comparable type {}: {}", Sprintf("%s", one), TypeName(b));
  }
  switch (a.type()) {
    case Type::kSemver:
      // Pointers: equal only when they are the same version object.
      return &a.semver() == &b.semver();
    default:
      return DeepEqual(a, b);
  }
}

// Strict "a < b", from which lt, le, gt and ge are all built. Nothing, lists and maps fail at the
// first test; booleans pass it but have no order, so they reach the default case and fail there.
errors::Result<bool> Less(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka == Basic::kOther || kb == Basic::kOther) return errors::Fail("invalid type for comparison");
  if (ka != kb) {
    // A negative signed value is below every unsigned one, so -1 < 5u is true without a cast. The
    // mirrored case below answers false when the right side is negative.
    if (ka == Basic::kInt && kb == Basic::kUint)
      return a.AsInt() < 0 || static_cast<std::uint64_t>(a.AsInt()) <
                                  static_cast<std::uint64_t>(b.AsInt());
    if (ka == Basic::kUint && kb == Basic::kInt)
      return b.AsInt() >= 0 && static_cast<std::uint64_t>(a.AsInt()) <
                                   static_cast<std::uint64_t>(b.AsInt());
    return errors::Fail("incompatible types for comparison");
  }
  switch (ka) {
    case Basic::kInt:
      return a.AsInt() < b.AsInt();
    case Basic::kUint:
      // AsInt gives a signed number, so the cast is needed to order unsigned values above the
      // signed maximum after the smaller ones.
      return static_cast<std::uint64_t>(a.AsInt()) < static_cast<std::uint64_t>(b.AsInt());
    case Basic::kFloat:
      return a.AsFloat() < b.AsFloat();
    case Basic::kString:
      return a.AsString() < b.AsString();
    default:
      return errors::Fail("invalid type for comparison");
  }
}

std::string JSEscape(std::string_view s) {
  std::string out;
  std::size_t len = 0;
  // DecodeRune sets len to the bytes it consumed, and the loop header advances by it. The
  // `continue` statements in the switch belong to this loop, so they too step past the rune and
  // skip the code after the switch.
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    switch (r) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '<':
        out += "\\u003C";
        continue;
      case '>':
        out += "\\u003E";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '=':
        out += "\\u003D";
        continue;
    }
    if (r < ' ' || (r >= 0x80 && !IsPrintRune(r))) {
      char b[16];
      std::snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned>(r));
      out += b;
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

// Works on bytes, not runes, so each byte of a multi-byte character gets its own %XX. For example,
// "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF, and the
  // hex format needs a value of at most 255 to fit its four-byte buffer.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The text html, js and urlquery escape: their arguments printed together, a nil one as the
// text "<no value>".
std::string EscaperArg(Args a) {
  // A lone string is returned as it is, and arguments without a nil are printed directly; only the
  // remaining case pays for a copy of the list.
  if (a.size() == 1 && a[0].type() == Type::kString) return std::string(a[0].AsString());
  if (std::none_of(a.begin(), a.end(), [](const Value& v) { return v.IsNilish(); }))
    return Sprint(a);
  ValueList shown(a.begin(), a.end());
  for (auto& v : shown)
    if (v.IsNilish()) v = Value::String("<no value>");
  return Sprint(shown);
}

// Checks an index against `cap` inclusively, because a slice bound may equal the length. A caller
// that reads an element must reject x == cap itself, as Index does.
errors::Result<std::int64_t> IndexArg(const Value& index, std::size_t cap) {
  Value v = Indirect(index);
  if (!v.IsInteger()) {
    if (v.IsInvalid()) return errors::Fail("cannot index slice/array with nil");
    return errors::Fail("cannot index slice/array with type {}", TypeName(v));
  }
  std::int64_t x = v.AsInt();
  if (v.type() == Type::kUint64 && x < 0) return errors::Fail("index out of range: {}", x);
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) return errors::Fail("index out of range: {}", x);
  return x;
}

// Applies the indexes from left to right, each to the result of the one before: `index x 1 "a"`
// takes element 1 of x and then its key "a". With no index the unwrapped item itself is returned.
Result Index(Args a) {
  Value item = Indirect(a[0]);
  if (item.IsInvalid()) return errors::Fail("index of untyped nil");
  for (std::size_t i = 1; i < a.size(); ++i) {
    Value index = Indirect(a[i]);
    // An element or map entry may come back boxed, so it is unwrapped before the next step. A
    // missing key that gave a boxed nil thus ends in the "nil pointer" error if another index
    // follows.
    item = Indirect(item);
    switch (item.type()) {
      case Type::kList:
      case Type::kString: {
        auto x = IndexArg(index, item.Size());
        if (!x) return errors::Fail(x.error());
        // An index one past the end passes the bound check (as a slice bound would) and fails
        // where the element is read.
        if (static_cast<std::size_t>(*x) == item.Size())
          return errors::Fail("reflect: {} index out of range",
                              item.type() == Type::kString ? "string" : "slice");
        if (item.type() == Type::kString) {
          // Indexing a string gives a byte as a number, not a one-letter string: index 1 of "abc"
          // is 98. The unsigned cast keeps bytes from 0x80 up positive.
          item = Value::Int(static_cast<unsigned char>(item.AsString()[*x]), Type::kUint8);
        } else {
          item = item.At(static_cast<std::size_t>(*x));
        }
        break;
      }
      case Type::kMap: {
        if (index.IsInvalid()) {
          item = item.elem() == Elem::kString ? Value::String("") : Value::Nil().Boxed();
          break;
        }
        if (index.type() != Type::kString)
          return errors::Fail("value has type {}; should be string", TypeName(index));
        Value found;
        if (item.Find(index.AsString(), &found)) {
          item = found;
        } else if (item.elem() == Elem::kString) {
          item = Value::String("");
        } else if (item.elem() == Elem::kInt) {
          item = Value::Int(0);
        } else {
          item = Value::Nil().Boxed();
        }
        break;
      }
      case Type::kInvalid:
      case Type::kNil:
        return errors::Fail("index of nil pointer");
      default:
        return errors::Fail("can't index item of type {}", TypeName(item));
    }
  }
  return item;
}

// Takes up to three bounds, lower, upper and, for lists only, a capacity bound. For example,
// `slice "hello" 1 3` gives "el".
Result Slice(Args a) {
  Value item = Indirect(a[0]);
  if (item.IsInvalid()) return errors::Fail("slice of untyped nil");
  if (a.size() > 4) return errors::Fail("too many slice indexes: {}", a.size() - 1);
  std::size_t cap = item.Size();
  if (item.type() == Type::kString) {
    if (a.size() > 3) return errors::Fail("cannot 3-index slice a string");
  } else if (item.type() != Type::kList) {
    return errors::Fail("can't slice item of type {}", TypeName(item));
  }
  // Bounds that are not given keep these defaults, the whole item. The third is compared only when
  // the caller passed it, so its 0 never counts as a bound.
  std::int64_t idx[3] = {0, static_cast<std::int64_t>(item.Size()), 0};
  for (std::size_t i = 1; i < a.size(); ++i) {
    // Unlike index, slice does not unwrap an index read out of an interface value (a field of
    // the data): such an index is refused whatever it holds.
    if (a[i].boxed())
      return errors::Fail("cannot index slice/array with type {}", StaticTypeName(a[i]));
    auto x = IndexArg(a[i], cap);
    if (!x) return errors::Fail(x.error());
    idx[i - 1] = *x;
  }
  if (idx[0] > idx[1]) return errors::Fail("invalid slice index: {} > {}", idx[0], idx[1]);
  // The third bound is only validated. The result is a fresh list holding the elements from idx[0]
  // up to but not including idx[1], so it has no capacity to limit.
  if (a.size() > 3 && idx[1] > idx[2])
    return errors::Fail("invalid slice index: {} > {}", idx[1], idx[2]);
  if (item.type() == Type::kString)
    return Value::String(std::string(item.AsString().substr(idx[0], idx[1] - idx[0])));
  ValueList out;
  for (std::int64_t i = idx[0]; i < idx[1]; ++i) out.push_back(item.At(i).Unboxed());
  return Value::NewList(item.elem(), std::move(out));
}

// Reads the argument without Indirect, which would merge nil with nothing; here the two give
// different errors.
Result Len(Args a) {
  const Value& v = a[0];
  if (v.IsInvalid()) return errors::Fail("reflect: call of reflect.Value.Type on zero Value");
  if (v.type() == Type::kNil) return errors::Fail("len of nil pointer");
  switch (v.type()) {
    case Type::kString:
    case Type::kList:
    case Type::kMap:
      return Value::Int(static_cast<std::int64_t>(v.Size()));
    default:
      return errors::Fail("len of type {}", TypeName(v));
  }
}

// Built on the first call and never deleted, so pointers to its entries stay valid until the
// process ends. The transparent comparator lets a string_view be looked up without building a
// string.
const std::map<std::string, Builtin, std::less<>>& Table() {
  static const auto* kTable = [] {
    auto* t = new std::map<std::string, Builtin, std::less<>>();
    auto add = [&](const char* name, std::vector<Param> params, bool variadic, NativeFn fn) {
      (*t)[name] = Builtin{std::move(params), variadic, std::move(fn)};
    };
    const Param V = Param::kValue;
    add("not", {V}, false, [](Args a) -> Result { return Value::Bool(!IsTrue(Indirect(a[0]))); });
    add("len", {V}, false, Len);
    add("index", {V, V}, true, Index);
    add("slice", {V, V}, true, Slice);
    // True when the first argument equals at least one of the others. It stops at the first match,
    // so `eq 1 1 "a"` is true, while `eq 1 "a" 1` fails on the incompatible string before reaching
    // the match.
    add("eq", {V, V}, true, [](Args a) -> Result {
      if (a.size() < 2) return errors::Fail("missing argument for comparison");
      Value first = Indirect(a[0]);
      for (std::size_t i = 1; i < a.size(); ++i) {
        auto e = Equal(first, Indirect(a[i]));
        if (!e) return errors::Fail(e.error());
        if (*e) return Value::Bool(true);
      }
      return Value::Bool(false);
    });
    add("ne", {V, V}, false, [](Args a) -> Result {
      auto e = Equal(Indirect(a[0]), Indirect(a[1]));
      if (!e) return errors::Fail(e.error());
      return Value::Bool(!*e);
    });
    add("lt", {V, V}, false, [](Args a) -> Result {
      auto l = Less(Indirect(a[0]), Indirect(a[1]));
      if (!l) return errors::Fail(l.error());
      return Value::Bool(*l);
    });
    // Less runs first, so operands without an order, such as two booleans, fail here even though
    // Equal would accept them.
    add("le", {V, V}, false, [](Args a) -> Result {
      Value x = Indirect(a[0]), y = Indirect(a[1]);
      auto l = Less(x, y);
      if (!l) return errors::Fail(l.error());
      if (*l) return Value::Bool(true);
      auto e = Equal(x, y);
      if (!e) return errors::Fail(e.error());
      return Value::Bool(*e);
    });
    add("gt", {V, V}, false, [](Args a) -> Result {
      Value x = Indirect(a[0]), y = Indirect(a[1]);
      auto l = Less(x, y);
      if (!l) return errors::Fail(l.error());
      if (*l) return Value::Bool(false);
      auto e = Equal(x, y);
      if (!e) return errors::Fail(e.error());
      return Value::Bool(!*e);
    });
    // Computed as "not less than", which needs one comparison where gt needs two.
    add("ge", {V, V}, false, [](Args a) -> Result {
      auto l = Less(Indirect(a[0]), Indirect(a[1]));
      if (!l) return errors::Fail(l.error());
      return Value::Bool(!*l);
    });
    add("print", {Param::kAny}, true,
        [](Args a) -> Result { return Value::String(Sprint(a)); });
    add("println", {Param::kAny}, true,
        [](Args a) -> Result { return Value::String(Sprintln(a)); });
    add("printf", {Param::kString, Param::kAny}, true, [](Args a) -> Result {
      // The first argument is the format and subspan(1) the values. The size check runs on the
      // finished text, so an oversized result becomes an error instead of a value.
      std::string out = Sprintf(a[0].AsString(), a.subspan(1));
      if (auto st = CheckSize(out.size(), "printf"); !st) return errors::Fail(st.error());
      return Value::String(std::move(out));
    });
    add("html", {Param::kAny}, true,
        [](Args a) -> Result { return Value::String(HTMLEscapeReplacingNUL(EscaperArg(a))); });
    add("js", {Param::kAny}, true,
        [](Args a) -> Result { return Value::String(JSEscape(EscaperArg(a))); });
    add("urlquery", {Param::kAny}, true,
        [](Args a) -> Result { return Value::String(QueryEscape(EscaperArg(a))); });
    return t;
  }();
  return *kTable;
}

}  // namespace

bool IsBuiltin(std::string_view name) { return Table().contains(name); }

// The pointer refers to the shared table entry; callers do not own it and must not delete it.
const Builtin* FindBuiltin(std::string_view name) {
  auto it = Table().find(name);
  return it == Table().end() ? nullptr : &it->second;
}

}  // namespace vuvedu::tmpl
