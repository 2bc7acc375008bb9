/*
 * Looks up annotations on an unstructured object and reads their text as comma-separated lists.
 * Annotation does the guarded lookup shared by GetAnnotation and HasAnnotation, and SplitCSVs cuts
 * the text for the list and option readers. A missing or non-string value becomes empty text, so
 * those readers find no items instead of failing.
 */
#include "engine/pkg/sync/resource/resource.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/kube/object.h"

namespace vuvedu::engine::sync::resource {
namespace {

// Returns a view into the caller's text, valid only as long as that text lives.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The pointer refers into `object`. A JSON null value still gives a non-null pointer, so
// HasAnnotation is true while GetAnnotation returns "".
const nlohmann::json* Annotation(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const nlohmann::json* annotations = vuvedu::kube::MetadataField(object, "annotations");
  if (!annotations || !annotations->is_object()) return nullptr;
  auto it = annotations->find(key);
  return it == annotations->end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> SplitCSVs(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    // Without a further comma, `comma` is npos and substr takes the whole rest as the last item.
    std::string_view item = Trim(value.substr(0, comma));
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) {
      out.emplace_back(item);
    }
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

std::string GetAnnotation(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = Annotation(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool HasAnnotation(const nlohmann::json& object, std::string_view key) {
  return Annotation(object, key) != nullptr;
}

std::vector<std::string> GetAnnotationCSVs(const nlohmann::json& object, std::string_view key) {
  return SplitCSVs(GetAnnotation(object, key));
}

bool HasOption(std::string_view value, std::string_view option) {
  auto items = SplitCSVs(value);
  // Items are already trimmed, so an `option` with outer spaces never matches.
  return std::find(items.begin(), items.end(), option) != items.end();
}

bool HasAnnotationOption(const nlohmann::json& object, std::string_view key,
                         std::string_view option) {
  return HasOption(GetAnnotation(object, key), option);
}

std::optional<std::string> GetAnnotationOptionValue(const nlohmann::json& object,
                                                    std::string_view key, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& item : GetAnnotationCSVs(object, key)) {
    // Only the outer spaces of an item are trimmed: "Prune =confirm" does not start with "Prune="
    // and is passed over.
    if (item.starts_with(prefix)) return item.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace vuvedu::engine::sync::resource
