/*
 * Checks evaluated arguments against declared parameter types, runs library functions on JSON
 * input, turns loosely typed values into text and numbers, and builds the shared function table. A
 * JSON call enters through Native's call operator, which checks the argument count, boxes each
 * argument, passes it through ConvertArg, runs the body and turns the result back into JSON.
 * ConvertArg settles nil first, then removes the box and asks Fits for an exact type match. The
 * table is built once, on first request, and handed out as const, so a caller that wants to add
 * functions has to copy it.
 */
#include "platform/template/library.h"

#include <nlohmann/json.hpp>

#include "platform/template/format.h"
#include "platform/template/numbers.h"
#include "platform/template/times.h"

namespace vuvedu::tmpl {

using nlohmann::json;

std::string ParamName(Param p) {
  switch (p) {
    case Param::kAny:
    case Param::kValue:
      return "interface {}";
    case Param::kString:
      return "string";
    case Param::kInt:
      return "int";
    case Param::kUint32:
      return "uint32";
    case Param::kFloat:
      return "float64";
    case Param::kBool:
      return "bool";
    case Param::kTime:
      return "time.Time";
    case Param::kDuration:
      return "time.Duration";
    case Param::kMap:
      return "map[string]interface {}";
    case Param::kList:
      return "[]interface {}";
    case Param::kCert:
      return kCertTypeName;
    case Param::kSemver:
      return "*semver.Version";
  }
  return "interface {}";
}

namespace {

// Types must match exactly, with no widening: an int64 value does not fit kInt, and a list of
// strings does not fit kList, whose elements must be of kind any. The value must be unboxed first.
bool Fits(const Value& v, Param p) {
  switch (p) {
    case Param::kString:
      return v.type() == Type::kString;
    case Param::kInt:
      return v.type() == Type::kInt;
    case Param::kFloat:
      return v.type() == Type::kFloat64;
    case Param::kBool:
      return v.type() == Type::kBool;
    case Param::kTime:
      return v.type() == Type::kTime;
    case Param::kDuration:
      return v.type() == Type::kDuration;
    case Param::kMap:
      return v.type() == Type::kMap && v.elem() == Elem::kAny;
    case Param::kList:
      return v.type() == Type::kList && v.elem() == Elem::kAny;
    case Param::kCert:
      return v.type() == Type::kCert;
    case Param::kSemver:
      return v.type() == Type::kSemver;
    default:
      return false;
  }
}

}  // namespace

errors::Result<Value> ConvertArg(const Value& v, Param p) {
  // The value goes through untouched, with its box if it has one.
  if (p == Param::kValue) return v;
  bool nilable = p == Param::kAny || p == Param::kMap || p == Param::kList || p == Param::kSemver;
  // A bare nil and a boxed nil are told apart. A bare one becomes Nil for a nilable parameter and
  // "invalid value" otherwise; a boxed one goes on to the checks below, where kAny accepts it and
  // the other types report a wrong type.
  if (v.IsInvalid() || (v.type() == Type::kNil && !v.boxed())) {
    if (nilable) return Value::Nil();
    return errors::Fail("invalid value; expected {}", ParamName(p));
  }
  if (p == Param::kAny) return v.type() == Type::kNil ? Value::Nil() : v.Unboxed();
  // The doubled braces are format escapes, so the message ends in "interface {}".
  if (v.type() == Type::kNil)
    return errors::Fail("wrong type for value; expected {}; got interface {{}}", ParamName(p));
  Value u = v.Unboxed();
  if (Fits(u, p)) return u;
  // Times reach templates as RFC 3339 texts (JSON data, bound functions): a time parameter
  // reads such a text.
  if (p == Param::kTime && u.type() == Type::kString) {
    // A text that does not parse is not reported as a bad time; it falls through to the wrong-type
    // error below.
    auto t = ParseTime("2006-01-02T15:04:05Z07:00", u.AsString(), "Local");
    if (t) return Value::Time(*t);
  }
  return errors::Fail("wrong type for value; expected {}; got {}", ParamName(p), TypeName(u));
}

errors::Result<json> Native::operator()(std::span<const json> args) const {
  std::size_t want = params.size();
  // A variadic function may be called with its last parameter absent: with two declared, one
  // argument is enough. Adding one on the left avoids subtracting from an unsigned zero when no
  // parameters are declared.
  if (variadic ? args.size() + 1 < want : args.size() != want)
    return errors::Fail("wrong number of args: want {}{} got {}", variadic ? "at least " : "",
                        variadic ? want - 1 : want, args.size());
  ValueList argv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Arguments past the declared ones take the last parameter's type. This happens only for
    // variadic functions, since the count check above made the numbers equal for the others.
    Param p = i < want ? params[i] : params.back();
    auto a = ConvertArg(Value::JSON(args[i]).Boxed(), p);
    if (!a) return errors::Fail(a.error());
    argv.push_back(std::move(*a));
  }
  auto r = fn(argv);
  if (!r) return errors::Fail(r.error());
  return ToJSON(*r);
}

void AddNative(FuncMap& funcs, const std::string& name, std::initializer_list<Param> params,
               NativeFn fn, bool variadic) {
  // Assignment replaces an entry of the same name, so the last registration wins.
  funcs[name] = Native{std::vector<Param>(params), variadic, std::move(fn)};
}

std::string ToStringValue(const Value& v) {
  if (v.IsNilish()) return "<nil>";
  return ValueText(v);
}

// Never fails: a text that is malformed or outside the int64 range gives 0, as does a type with no
// integer reading.
std::int64_t ToInt64Value(const Value& v) {
  switch (v.type()) {
    case Type::kBool:
      return v.AsBool() ? 1 : 0;
    case Type::kFloat64:
      return FloatToInt64(v.AsFloat());
    case Type::kString: {
      std::string_view s = v.AsString();
      // A text of a whole number may carry a zero fraction ("10.0").
      std::string trimmed(s);
      // "10.0" and "10." are both cut to "10". "10.5" stays whole and then fails to parse, giving
      // 0, and ".0" is left alone because nothing stands before its point.
      if (auto dot = trimmed.find('.'); dot != std::string::npos && dot > 0 &&
                                        trimmed.find_first_not_of('0', dot + 1) == std::string::npos)
        trimmed.resize(dot);
      // Base 0 reads literal syntax, so "0x1F" gives 31 and "010" gives 8, not 10.
      auto r = ParseInteger(trimmed, 0);
      return r.ok ? r.value : 0;
    }
    default:
      if (v.IsInteger()) return v.AsInt();
      return 0;
  }
}

double ToFloat64Value(const Value& v) {
  switch (v.type()) {
    case Type::kBool:
      return v.AsBool() ? 1 : 0;
    case Type::kFloat64:
      return v.AsFloat();
    case Type::kString: {
      auto f = ParseFloatText(v.AsString());
      return f ? *f : 0;
    }
    case Type::kUint8:
    case Type::kUint64:
      // Unsigned values travel as int64 bits, so they are cast back before widening; otherwise the
      // largest uint64 would come out as -1.
      return static_cast<double>(static_cast<std::uint64_t>(v.AsInt()));
    default:
      if (v.IsInteger()) return static_cast<double>(v.AsInt());
      return 0;
  }
}

Value TextList(std::vector<std::string> items) {
  ValueList out;
  out.reserve(items.size());
  for (auto& s : items) out.push_back(Value::String(std::move(s)));
  return Value::NewList(Elem::kString, std::move(out));
}

// The remainder takes the sign of `d`. With m = 5 and `nearest`, 7 leaves 2 and gives 5, while 8
// leaves 3 and gives 10.
std::int64_t RoundDuration(std::int64_t d, std::int64_t m, bool nearest) {
  if (m <= 0) return d;
  std::int64_t r = d % m;
  if (!nearest) return WrapSub(d, r);
  if (d < 0) {
    // The negative remainder is made positive so that both signs use the same half test: -15 to a
    // multiple of 10 has r = 5, is not below half, and becomes -25 + 5 = -20.
    r = WrapSub(0, r);
    if (r + r < m) return WrapAdd(d, r);
    std::int64_t d1 = WrapAdd(WrapSub(d, m), r);
    // The rounded value must lie further from zero than `d`. If it does not, the arithmetic
    // wrapped, and the end of the range is returned instead.
    return d1 < d ? d1 : INT64_MIN;
  }
  if (r + r < m) return WrapSub(d, r);
  std::int64_t d1 = WrapSub(WrapAdd(d, m), r);
  return d1 > d ? d1 : INT64_MAX;
}

// `what` is the whole error text, not just a name to put into one.
errors::Result<ValueList> ListItems(const Value& v, std::string_view what) {
  if (v.type() != Type::kList) return errors::Fail("{}", what);
  ValueList items;
  items.reserve(v.Size());
  for (std::size_t i = 0; i < v.Size(); ++i) {
    Value e = v.At(i).Unboxed();
    items.push_back(e.IsInvalid() ? Value::Nil() : std::move(e));
  }
  return items;
}

std::shared_ptr<const FuncMap> GenericFunctions() {
  // Initialisation of a function-local static runs once even when threads race to it, and later
  // calls share the same map.
  static const std::shared_ptr<const FuncMap> kFuncs = [] {
    auto m = std::make_shared<FuncMap>();
    AddStringFunctions(*m);
    AddListFunctions(*m);
    AddDictFunctions(*m);
    AddRegexFunctions(*m);
    AddMathFunctions(*m);
    AddMiscFunctions(*m);
    AddURLFunctions(*m);
    AddDateFunctions(*m);
    AddCryptoFunctions(*m);
    return m;
  }();
  return kFuncs;
}

}  // namespace vuvedu::tmpl
