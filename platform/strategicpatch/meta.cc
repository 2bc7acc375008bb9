/*
 * Finds how each field of a Kubernetes object is to be patched by walking an OpenAPI document in
 * place. A lookup starts from a named definition and goes down field by field, each step giving
 * the flags, the merge key and a new metadata object for the next level. Those objects hold raw
 * pointers into the JSON tree and share ownership of the document, which must stay unmodified
 * while they are in use.
 */
#include <nlohmann/json.hpp>

#include "platform/strategicpatch/strategicpatch.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::strategicpatch {

namespace {

using nlohmann::json;

constexpr std::string_view kRefPrefix = "#/definitions/";

// Follows `$ref` (also inside a single-entry allOf) to the definition it names.
const json* Resolve(const json& document, const json* schema) {
  // The bound ends reference cycles: fifteen hops still resolve, a sixteenth gives null, as does a
  // reference to a name that is not defined.
  for (int depth = 0; schema && depth < 16; ++depth) {
    if (!schema->is_object()) return nullptr;
    if (auto ref = schema->find("$ref"); ref != schema->end() && ref->is_string()) {
      std::string_view text = ref->get_ref<const std::string&>();
      if (!text.starts_with(kRefPrefix)) return nullptr;
      const json& defs = jsonread::Object(document, "definitions");
      auto def = defs.find(std::string(text.substr(kRefPrefix.size())));
      schema = def == defs.end() ? nullptr : &*def;
      continue;
    }
    if (auto all = schema->find("allOf");
        all != schema->end() && all->is_array() && all->size() == 1) {
      schema = &(*all)[0];
      continue;
    }
    return schema;
  }
  return nullptr;
}

}  // namespace

PatchMeta::PatchMeta(std::shared_ptr<const json> document, const json* schema)
    : document_(std::move(document)), schema_(schema) {}

std::optional<PatchMeta> PatchMeta::FromOpenAPI(std::shared_ptr<const json> document,
                                                std::string_view definition) {
  if (!document || !document->is_object()) return std::nullopt;
  auto defs = document->find("definitions");
  if (defs == document->end() || !defs->is_object()) return std::nullopt;
  auto def = defs->find(std::string(definition));
  if (def == defs->end()) return std::nullopt;
  // Points into the tree the shared pointer owns, so moving that pointer on the next line leaves
  // this address valid.
  const json* schema = &*def;
  return PatchMeta(std::move(document), schema);
}

FieldMeta PatchMeta::LookupField(std::string_view name) const {
  FieldMeta out;
  if (!schema_) return out;
  const json* field = nullptr;
  if (auto props = schema_->find("properties"); props != schema_->end() && props->is_object()) {
    if (auto it = props->find(std::string(name)); it != props->end()) field = &*it;
  }
  if (!field) {
    // Entries of a map with a declared value type.
    if (auto extra = schema_->find("additionalProperties");
        extra != schema_->end() && extra->is_object()) {
      field = &*extra;
    }
  }
  if (!field || !field->is_object()) return out;
  // Strategy and merge key are read from the field's own object, before any `$ref` is followed;
  // the same keys on the referenced definition are not consulted.
  if (auto strategy = field->find("x-kubernetes-patch-strategy");
      strategy != field->end() && strategy->is_string()) {
    std::string_view text = strategy->get_ref<const std::string&>();
    // Takes one comma-separated part per round: "merge,retainKeys" sets merge, then retain_keys.
    // Other words, "replace" among them, set nothing.
    while (!text.empty()) {
      size_t comma = text.find(',');
      std::string_view part = text.substr(0, comma);
      if (part == "merge") out.merge = true;
      if (part == "retainKeys") out.retain_keys = true;
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
  }
  if (auto key = field->find("x-kubernetes-patch-merge-key");
      key != field->end() && key->is_string()) {
    out.merge_key = key->get<std::string>();
  }
  const json* value = Resolve(*document_, field);
  // For a list the metadata describes one item, so a lookup on it names a field of the item.
  // Without `items`, value stays default and known() is false.
  if (value && jsonread::StringView(*value, "type") == "array") {
    auto items = value->find("items");
    value = items == value->end() ? nullptr : Resolve(*document_, &*items);
  }
  if (value) out.value = PatchMeta(document_, value);
  return out;
}

}  // namespace vuvedu::strategicpatch
