// Flat parameter sets as maps of texts, and the union of two of them (a Matrix in flat mode).
//
//   auto combined = utils::CombineStringMaps(first, second);   // {"a":"1","b":"x"}
//   if (!combined) ...   // a key both hold with different texts
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// The default text form of a parameter value (Go's %v): a text unchanged, a number in its
// shortest form (1e+06 from a million), "true" or "false", "<nil>" for null, maps and lists as
// "map[k:v]" and "[a b]".
std::string ParamText(const nlohmann::json& value);

// Every entry of a parameter set (a JSON object; anything else gives an empty map) in its text
// form.
std::map<std::string, std::string> ConvertToMapStringString(const nlohmann::json& params);

// The entries of `a`, then those of `b`, as texts, as a JSON object. A key both hold with
// different texts fails with "found duplicate key %s with different value, a: %s ,b: %s".
errors::Result<nlohmann::json> CombineStringMaps(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vuvedu::applicationset::utils
