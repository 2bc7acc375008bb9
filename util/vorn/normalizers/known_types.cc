/*
 * Rewrites fields of known types into a canonical form, so that different spellings of one value
 * compare equal. The builder resolves the overrides' type names in a table made once from the
 * built-in schema and files the fields by group and kind. Normalize looks up the object's group
 * and kind, walks each dotted path, fanning out over arrays, and replaces the value found there.
 * The object is changed in place, so an error midway leaves earlier changes standing.
 */
#include "util/vorn/normalizers/known_types.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "platform/kube/object.h"
#include "platform/kube/quantity.h"
#include "platform/smd/schema/schema.h"
#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/vorn/normalizers/override_key.h"

namespace vuvedu::vorn::normalizers {
namespace {

using nlohmann::json;
namespace schema = ::vuvedu::smd::schema;

constexpr std::string_view kCoreV1Prefix = "io.k8s.api.core.v1.";
// Canonical tests for this name before it looks at the structure, so quantities nested inside a
// larger type are converted too.
constexpr std::string_view kQuantityName = "io.k8s.apimachinery.pkg.api.resource.Quantity";

// A known type: a structure of the built-in schema, a quantity, or a duration.
struct KnownType {
  enum class Kind { kSchema, kQuantity, kDuration };
  Kind kind = Kind::kSchema;
  const schema::Atom* atom = nullptr;
  // For structures this is the schema's full definition name, not the key in the table.
  std::string name;
};

struct KnownTypeTable {
  std::shared_ptr<const schema::Schema> schema;  // keeps the atoms alive
  std::map<std::string, KnownType> types;
};

const KnownTypeTable& Table() {
  // Built once, on the first call, and not changed afterwards; normalisers keep pointers to its
  // entries, which a std::map never moves.
  static const KnownTypeTable table = [] {
    KnownTypeTable t;
    t.schema = engine::scheme::StaticParser()->schema();
    for (const auto& def : t.schema->types()) {
      if (!def.name.starts_with(kCoreV1Prefix)) continue;
      // For example, io.k8s.api.core.v1.PodSpec becomes core/v1/PodSpec.
      std::string name = "core/v1/" + def.name.substr(kCoreV1Prefix.size());
      t.types[name] = {KnownType::Kind::kSchema, &def.atom, def.name};
    }
    t.types["core/Quantity"] = {KnownType::Kind::kQuantity, nullptr, "core/Quantity"};
    t.types["meta/v1/Duration"] = {KnownType::Kind::kDuration, nullptr, "meta/v1/Duration"};
    return t;
  }();
  return table;
}

// The result is a string even for a number: 2 and "2" both reach the parser as the text 2 and so
// end up equal. Callers handle null first.
errors::Result<json> CanonicalQuantityValue(const json& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number()) {
    text = v.dump();
  } else {
    return errors::Fail("quantities must be strings or numbers, got {}", v.type_name());
  }
  auto canonical = ::vuvedu::kube::CanonicalQuantity(text);
  if (!canonical) return errors::Fail(canonical.error());
  return json(std::move(*canonical));
}

// `v` in the canonical form of `atom` (named `name`, empty when inline).
errors::Result<json> Canonical(const json& v, const schema::Atom* atom, std::string_view name) {
  // Nulls inside an array survive through this line, whereas in a map they are dropped before the
  // recursion.
  if (v.is_null()) return v;
  if (name == kQuantityName) return CanonicalQuantityValue(v);
  if (atom == nullptr) return v;
  if (v.is_object() && atom->map) {
    const schema::Map& m = *atom->map;
    json out = json::object();
    for (const auto& [key, item] : v.items()) {
      // A declared field's type wins over the element type for free keys. With neither, the key is
      // dropped: {"name":"a","foo":1} loses foo in a structure that declares only name.
      const schema::TypeRef* ref = nullptr;
      if (const schema::StructField* f = m.Field(key)) ref = &f->type;
      else if (m.element_type) ref = &*m.element_type;
      if (ref == nullptr || item.is_null()) continue;  // not part of the type
      auto c = Canonical(item, ref->resolved, ref->named_type);
      if (!c) return c;
      out[key] = std::move(*c);
    }
    return out;
  }
  if (v.is_array() && atom->list) {
    const schema::TypeRef& ref = atom->list->element_type;
    json out = json::array();
    for (const auto& item : v) {
      auto c = Canonical(item, ref.resolved, ref.named_type);
      if (!c) return c;
      out.push_back(std::move(*c));
    }
    return out;
  }
  if (atom->scalar) return v;
  return errors::Fail("json: cannot unmarshal {} into a value of type {}", v.type_name(),
                      name.empty() ? std::string_view("object") : name);
}

// Null differs by kind: a quantity becomes "0", a duration "0s", and a structure stays null.
errors::Result<json> Remarshal(const json& v, const KnownType& type) {
  switch (type.kind) {
    case KnownType::Kind::kQuantity:
      if (v.is_null()) return json("0");
      return CanonicalQuantityValue(v);
    case KnownType::Kind::kDuration: {
      if (v.is_null()) return json("0s");
      if (!v.is_string()) {
        return errors::Fail("json: cannot unmarshal {} into a duration", v.type_name());
      }
      auto d = duration::ParseDuration(v.get<std::string>());
      if (!d) return errors::Fail(d.error());
      return json(duration::FormatDuration(*d));
    }
    case KnownType::Kind::kSchema:
      return Canonical(v, type.atom, type.name);
  }
  return v;
}

struct KnownTypeField {
  std::vector<std::string> field_path;
  const KnownType* type;
};

// The value at `path` below `obj`, following maps only; null when absent.
json* Nested(json& obj, const std::vector<std::string>& path, size_t count) {
  json* at = &obj;
  for (size_t i = 0; i < count; ++i) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(path[i]);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Tries ever longer prefixes of the path until one ends at an array, then applies the remaining
// keys to each object in it. For spec.containers.resources with an array of containers, i = 2
// finds it and the recursion gets {resources} per container. With no array on the way, the value
// at the full path is converted directly.
errors::Status NormalizeField(json& obj, const std::vector<std::string>& path,
                              const KnownType& type) {
  for (size_t i = 1; i <= path.size(); ++i) {
    json* v = Nested(obj, path, i);
    if (v == nullptr || !v->is_array()) continue;
    std::vector<std::string> rest(path.begin() + static_cast<ptrdiff_t>(i), path.end());
    for (json& item : *v) {
      if (!item.is_object()) continue;
      // The path ended at the array itself, so the type describes its elements, not the list.
      if (rest.empty()) {
        auto c = Remarshal(item, type);
        if (!c) return errors::Fail(c.error());
        item = std::move(*c);
      } else if (auto st = NormalizeField(item, rest, type); !st) {
        return st;
      }
    }
    return {};
  }
  json* v = Nested(obj, path, path.size());
  // An absent field is not an error and is not created; one present as null goes on to Remarshal.
  if (v == nullptr) return {};
  auto c = Remarshal(*v, type);
  if (!c) return errors::Fail(c.error());
  *v = std::move(*c);
  return {};
}

class KnownTypesNormalizer final : public engine::diff::Normalizer {
 public:
  explicit KnownTypesNormalizer(
      std::map<std::pair<std::string, std::string>, std::vector<KnownTypeField>> fields)
      : type_fields_(std::move(fields)) {}

  errors::Status Normalize(json& obj) const override {
    if (type_fields_.empty()) return {};
    auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
    // The match is exact and takes no account of the version.
    auto it = type_fields_.find({gvk.group, gvk.kind});
    if (it == type_fields_.end()) return {};
    for (const auto& field : it->second) {
      if (auto st = NormalizeField(obj, field.field_path, *field.type); !st) return st;
    }
    return {};
  }

 private:
  std::map<std::pair<std::string, std::string>, std::vector<KnownTypeField>> type_fields_;
};

// An empty string gives one empty key. A dot is always a separator, so a map key containing one
// cannot be addressed.
std::vector<std::string> SplitDots(const std::string& field) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = field.find('.', start);
    out.push_back(field.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

errors::Result<std::shared_ptr<const engine::diff::Normalizer>> NewKnownTypesNormalizer(
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides) {
  const auto& table = Table();
  std::map<std::pair<std::string, std::string>, std::vector<KnownTypeField>> fields;
  for (const auto& [key, override] : overrides) {
    auto group_kind = GroupKindForOverrideKeyOrEmpty(key);
    for (const auto& f : override.known_type_fields) {
      auto it = table.types.find(f.type);
      if (it == table.types.end()) {
        log::Warnf("Failed to configure known field normalizer: %v",
                   gofmt::Sprintf("type '%s' is not supported", f.type));
        continue;
      }
      fields[group_kind].push_back({SplitDots(f.field), &it->second});
    }
  }
  std::pair<std::string, std::string> rollout{"dovivudu.re", "Rollout"};
  // The default applies only when no override added a field for this kind. An override whose types
  // are all unsupported creates no entry, since fields[group_kind] is touched only after a
  // successful lookup, so the default still applies then.
  if (!fields.contains(rollout)) {
    fields[rollout].push_back(
        {{"spec", "template", "spec"}, &table.types.at("core/v1/PodSpec")});
  }
  return std::make_shared<KnownTypesNormalizer>(std::move(fields));
}

std::vector<std::string> KnownTypeNames() {
  std::vector<std::string> out;
  for (const auto& [name, type] : Table().types) out.push_back(name);
  return out;
}

}  // namespace vuvedu::vorn::normalizers
