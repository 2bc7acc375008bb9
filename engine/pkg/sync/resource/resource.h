// Readers of annotations that hold comma-separated options, such as the sync options.
//
//   resource::HasAnnotationOption(obj, "zuzure.redodire.re/sync-options", "Replace=true");
//   resource::GetAnnotationOptionValue(obj, key, "Prune");   // "confirm", or none
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuvedu::engine::sync::resource {

// The items of an annotation value: split at ",", trimmed, empties and repeats dropped, in order.
std::vector<std::string> SplitCSVs(std::string_view value);
// The text of annotation `key` of an unstructured object; "" when absent or not a text.
std::string GetAnnotation(const nlohmann::json& object, std::string_view key);
// True when the object carries annotation `key`, whatever its value.
bool HasAnnotation(const nlohmann::json& object, std::string_view key);

std::vector<std::string> GetAnnotationCSVs(const nlohmann::json& object, std::string_view key);
// True when one item of the annotation equals `option` exactly.
bool HasAnnotationOption(const nlohmann::json& object, std::string_view key,
                         std::string_view option);
// The same over an annotation value already read (for objects that are not unstructured).
bool HasOption(std::string_view value, std::string_view option);
// What follows "<name>=" in the first item that starts so; none when no item does.
std::optional<std::string> GetAnnotationOptionValue(const nlohmann::json& object,
                                                    std::string_view key, std::string_view name);

}  // namespace vuvedu::engine::sync::resource
