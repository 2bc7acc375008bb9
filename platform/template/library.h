// How the function library's functions are declared and called.
//
// Each function declares the types of its parameters, as the library declares them: the
// executor converts and checks arguments against them before the call, with the language's
// own errors ("wrong type for value; expected string; got int", "expected integer; found
// "2""), so a function body only sees values of the types it asked for.
//
//   AddNative(funcs, "repeat", {Param::kInt, Param::kString}, [](Args a) -> Result {
//     ... a[0].AsInt() ... a[1].AsString() ...
//   });
//
// A Native is also callable as a plain Function (JSON in, JSON out), so the library's table
// is an ordinary FuncMap that callers copy and extend; the executor recognises Natives in it
// and calls them directly, without the JSON round trip.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/template.h"
#include "platform/template/value.h"
#include "util/errors/errors.h"

namespace vuvedu::tmpl {

// Parameter types.
enum class Param : std::uint8_t {
  kAny,       // interface {}: any value, nil for nothing
  kString,
  kInt,
  kUint32,
  kFloat,
  kBool,
  kTime,      // time.Time
  kDuration,  // time.Duration
  kMap,       // map[string]interface {}
  kList,      // []interface {}
  kCert,      // the library's certificate record
  kSemver,    // *semver.Version
  kValue,     // the value as evaluated, unconverted (the language's own functions)
};

// The type's name as errors print it.
std::string ParamName(Param p);

using Args = std::span<const Value>;
using Result = errors::Result<Value>;
using NativeFn = std::function<Result(Args)>;

struct Native {
  std::vector<Param> params;
  bool variadic = false;  // the last parameter takes any number of arguments
  NativeFn fn;

  // The call with JSON arguments (all taken as interface values, checked as the executor
  // checks them) and a JSON result.
  errors::Result<nlohmann::json> operator()(std::span<const nlohmann::json> args) const;
};

void AddNative(FuncMap& funcs, const std::string& name, std::initializer_list<Param> params,
               NativeFn fn, bool variadic = false);

// Converts an evaluated argument to `p` as a call does; the language's error when it does not
// fit. `final` marks the piped value, which has already lost its interface box.
errors::Result<Value> ConvertArg(const Value& v, Param p);

// The execution limits in force for the current thread's execution, so that functions that
// make large results or loop can stop in time.
struct Budget {
  std::size_t max_output = 16u << 20;  // bytes a single value may hold
  std::size_t max_steps = 1'000'000;   // loop rounds a single call may take
  std::size_t* steps = nullptr;        // the execution's step counter
};
const Budget& CurrentBudget();
// Counts `n` steps of work against the current execution's bound; an error past it.
errors::Status SpendSteps(std::size_t n);
// An error unless a result of `bytes` fits the output bound.
errors::Status CheckSize(std::size_t bytes, std::string_view what);

// The families of the library.
void AddStringFunctions(FuncMap& funcs);
void AddListFunctions(FuncMap& funcs);
void AddDictFunctions(FuncMap& funcs);
void AddRegexFunctions(FuncMap& funcs);
void AddMathFunctions(FuncMap& funcs);
void AddMiscFunctions(FuncMap& funcs);
void AddURLFunctions(FuncMap& funcs);
void AddCryptoFunctions(FuncMap& funcs);
void AddDateFunctions(FuncMap& funcs);

// Helpers the families share.
std::string ToStringValue(const Value& v);  // the library's text form of any value
std::int64_t ToInt64Value(const Value& v);  // lenient: numbers, numeric texts, booleans
double ToFloat64Value(const Value& v);
// The elements of a list value, or nothing with the library's error naming `fn`.
errors::Result<ValueList> ListItems(const Value& v, std::string_view what);
// A []string of `items`.
Value TextList(std::vector<std::string> items);
// `d` rounded to a multiple of `m` (m <= 0: unchanged), halves away from zero when `nearest`,
// else towards zero; a result past the int64 range is the nearest end of it.
std::int64_t RoundDuration(std::int64_t d, std::int64_t m, bool nearest);

}  // namespace vuvedu::tmpl
