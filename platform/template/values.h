// Conversions between template values that the built-ins and the function library share.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

// The Go-like type name of a value ("string", "int64", "float64", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>").
std::string TypeName(const nlohmann::json& value);
// The kind of a value ("string", "int64", "float64", "bool", "slice", "map", "invalid").
std::string KindName(const nlohmann::json& value);

// Lenient numeric conversions: numbers, numeric strings and booleans convert; anything
// else gives 0.
std::int64_t ToInt64(const nlohmann::json& value);
double ToFloat64(const nlohmann::json& value);

// Go's "%g" of a float with the shortest digits that read back.
std::string FormatFloat(double value);

// Go's "%q" of a string.
using ::vuvedu::gofmt::Quote;

// Go-style fmt.Sprintf over template values (verbs v T s d q t f F g e x X o c b %).
std::string Sprintf(std::string_view format, const nlohmann::json* args, std::size_t count);

// The Go emptiness of a value: the same as the truth of the value, negated.
bool IsEmpty(const nlohmann::json& value);

// Equality for "eq" and friends: numbers compare by value whether integral or not.
bool ValuesEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vuvedu::tmpl
