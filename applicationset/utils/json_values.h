// Parameter values and embedded JSON as application set rendering reads them.
//
// Parameter sets are JSON values (nlohmann::json objects). Whatever a generator decodes from
// JSON or YAML text (list elements, plugin answers, files of a Git repository, resources of the
// cluster) reaches the templates with every number as a floating-point value, so that a
// template prints one million as "1e+06" and 3 as "3", whatever the text wrote. Decode such
// text with DecodeJSON or DecodeYAML, never with json::parse:
//
//   auto element = utils::DecodeJSON(raw_element);   // {"replicas": 3.0, "name": "web"}
//   if (!element) return errors::Fail(element.error());
//
// Raw JSON fields of the records (Helm values, List elements, nested Matrix and Merge entries,
// plugin input) may hold YAML as written by a user; ConvertYAMLToJSON turns it into JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// True when `text`, without surrounding white space, is not empty and begins with "{".
bool IsJSONStr(std::string_view text);

// `text` as JSON text: a JSON object text (IsJSONStr) comes back unchanged, anything else is
// read as YAML (JSON is YAML) and written as compact JSON with sorted keys. Fails with the YAML
// reader's error (aliases are bounded as util/yaml bounds them); the caller still holds the
// input.
errors::Result<std::string> ConvertYAMLToJSON(std::string_view text);

// Turns every integer of `value`, at any depth, into the double of the same value.
void NumbersToDoubles(nlohmann::json& value);

// Parses JSON text from outside (nesting bounded as util/jsonread bounds it) into a value whose
// numbers are doubles. Errors: jsonread::Parse's.
errors::Result<nlohmann::json> DecodeJSON(std::string_view text);

// Parses one YAML (or JSON) document into a value whose numbers are doubles; an empty text is
// null. Errors: yaml::ParseYAML's (with its bound on aliases).
errors::Result<nlohmann::json> DecodeYAML(std::string_view text);

}  // namespace vuvedu::applicationset::utils
