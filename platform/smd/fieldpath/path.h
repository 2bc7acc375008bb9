// Field paths: where in an object a field is.
//
//   fieldpath::Path p = {fieldpath::Field("spec"), fieldpath::Field("containers"),
//                        fieldpath::Key({{"name", "web"}}), fieldpath::Field("image")};
//   fieldpath::PathString(p);   // .spec.containers[name="web"].image
//
// A path element is held in its managed-fields text form, which is also its identity:
//   "f:<name>"          a field of a map
//   "k:<json object>"   a list item identified by its key fields (sorted, compact JSON)
//   "v:<json value>"    an item of a list of scalars, identified by its value
//   "i:<index>"         an item of an atomic or untyped list, by position
// Elements compare as strings; two equal elements name the same place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/errors/errors.h"

namespace vuvedu::smd::fieldpath {

using PathElement = std::string;
using Path = std::vector<PathElement>;

enum class ElementKind { kField, kKey, kValue, kIndex };

PathElement Field(std::string_view name);
// `key` must be a JSON object of the identifying fields and their values.
PathElement Key(const nlohmann::json& key);
PathElement Value(const nlohmann::json& value);
PathElement Index(int index);

// Checks an element's prefix and, for key and value elements, its JSON; "invalid path element
// %q" otherwise.
errors::Status ValidateElement(std::string_view element);

ElementKind KindOf(std::string_view element);
// The name of a field element, the JSON text of a key or value element, the digits of an index.
inline std::string_view Body(std::string_view element) { return element.substr(2); }
// The key object or value of a key or value element (null JSON when unreadable).
nlohmann::json ParseBody(std::string_view element);

// Human form: ".spec.containers[name=\"web\"].ports[containerPort=80,protocol=\"TCP\"]",
// "[=\"x\"]" for a value, "[3]" for an index.
std::string ElementString(std::string_view element);
std::string PathString(const Path& path);

}  // namespace vuvedu::smd::fieldpath
