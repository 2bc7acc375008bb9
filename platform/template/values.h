// Go type names of JSON values as templates see them, for code that reports the type of a
// value a template function was given.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vuvedu::tmpl {

// The type a template gives a JSON value ("string", "float64", "bool", "[]interface {}",
// "map[string]interface {}", "<nil>"). A JSON integer is "int": integers reach JSON Functions
// only from the template's own int values, while every number of data typed as decoded JSON is
// a float64.
std::string TypeName(const nlohmann::json& value);

}  // namespace vuvedu::tmpl
