#include "platform/smd/openapi/openapi.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "util/jsonread/jsonread.h"

namespace vuvedu::smd::openapi {
namespace {

using nlohmann::json;
using schema::Atom;
using schema::ElementRelationship;
using schema::TypeRef;

constexpr std::string_view kRefPrefix = "#/definitions/";

TypeRef Named(std::string_view name) {
  TypeRef ref;
  ref.named_type = std::string(name);
  return ref;
}

Atom DeducedAtom() {
  Atom atom;
  atom.scalar = schema::Scalar::kUntyped;
  atom.list = schema::List{Named(schema::kUntypedAtomic), ElementRelationship::kAtomic, {}};
  atom.map = schema::Map{};
  atom.map->element_type = Named(schema::kUntypedDeduced);
  atom.map->relationship = ElementRelationship::kSeparable;
  return atom;
}

// The text at `key` of `node`, empty when absent or not a text. A view into `node`: loading
// the built-in schema reads these for every node, and copies add up there.
std::string_view Text(const json& node, std::string_view key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool IsUntypedName(std::string_view name) {
  // Quantities read numbers as well as strings, and raw extensions hold any object.
  return name.ends_with("pkg.api.resource.Quantity") || name.ends_with("pkg.runtime.RawExtension");
}

struct Converter {
  std::string error;

  TypeRef Ref(const json& node) {
    if (!node.is_object()) return Named(schema::kUntypedDeduced);
    std::string_view ref = Text(node, "$ref");
    if (!ref.empty()) {
      if (ref.starts_with(kRefPrefix)) ref.remove_prefix(kRefPrefix.size());
      return Named(ref);
    }
    std::optional<Atom> atom = Convert(node);
    if (!atom) return Named(schema::kUntypedDeduced);
    TypeRef out;
    out.inlined = std::make_shared<Atom>(std::move(*atom));
    return out;
  }

  // The atom of a schema node; none for a node that says nothing (any value).
  std::optional<Atom> Convert(const json& node) {
    std::string_view type = Text(node, "type");
    auto props = node.find("properties");
    auto additional = node.find("additionalProperties");
    bool has_props = props != node.end() && props->is_object();
    bool has_additional = additional != node.end();
    Atom atom;
    if (type == "object" || has_props || has_additional) {
      schema::Map map;
      if (has_props) {
        map.fields.reserve(props->size());
        for (const auto& [name, prop] : props->items()) {
          schema::StructField field;
          field.name = name;
          field.type = Ref(prop);
          if (auto d = prop.find("default"); d != prop.end()) field.default_json = d->dump();
          map.fields.push_back(std::move(field));
        }
      }
      if (has_additional) {
        if (additional->is_object()) {
          map.element_type = Ref(*additional);
        } else if (additional->is_boolean() && additional->get<bool>()) {
          map.element_type = Named(schema::kUntypedDeduced);
        }
      }
      if (jsonread::Bool(node, "x-kubernetes-preserve-unknown-fields") && !map.element_type) {
        map.element_type = Named(schema::kUntypedDeduced);
      }
      if (!has_props && !map.element_type) return std::nullopt;  // a free-form object
      std::string_view map_type = Text(node, "x-kubernetes-map-type");
      if (map_type == "atomic") map.relationship = ElementRelationship::kAtomic;
      else if (map_type == "granular") map.relationship = ElementRelationship::kSeparable;
      if (auto unions = node.find("x-kubernetes-unions");
          unions != node.end() && unions->is_array()) {
        for (const json& u : *unions) {
          if (!u.is_object()) continue;
          schema::Union un;
          un.discriminator = jsonread::String(u, "discriminator");
          if (auto fs = u.find("fields-to-discriminateBy"); fs != u.end() && fs->is_object()) {
            for (const auto& [field, value] : fs->items()) {
              un.fields.push_back({field, value.is_string() ? value.get<std::string>() : ""});
            }
          }
          map.unions.push_back(std::move(un));
        }
      }
      atom.map = std::move(map);
      return atom;
    }
    if (type == "array") {
      schema::List list;
      auto items = node.find("items");
      list.element_type = items != node.end() ? Ref(*items) : Named(schema::kUntypedAtomic);
      std::string_view list_type = Text(node, "x-kubernetes-list-type");
      std::string_view strategy = Text(node, "x-kubernetes-patch-strategy");
      if (list_type == "map") {
        list.relationship = ElementRelationship::kAssociative;
        if (auto keys = node.find("x-kubernetes-list-map-keys");
            keys != node.end() && keys->is_array()) {
          for (const json& k : *keys) {
            if (k.is_string()) list.keys.push_back(k.get<std::string>());
          }
        }
      } else if (list_type == "set") {
        list.relationship = ElementRelationship::kAssociative;
      } else if (list_type.empty() && strategy.find("merge") != std::string::npos) {
        list.relationship = ElementRelationship::kAssociative;
        std::string_view key = Text(node, "x-kubernetes-patch-merge-key");
        if (!key.empty()) list.keys.emplace_back(key);
      }
      atom.list = std::move(list);
      return atom;
    }
    if (type == "string") {
      atom.scalar = Text(node, "format") == "int-or-string" ? schema::Scalar::kUntyped
                                                                        : schema::Scalar::kString;
    } else if (type == "integer" || type == "number") {
      atom.scalar = schema::Scalar::kNumeric;
    } else if (type == "boolean") {
      atom.scalar = schema::Scalar::kBoolean;
    } else {
      return std::nullopt;
    }
    return atom;
  }
};

}  // namespace

errors::Result<Models> Models::FromDocument(std::shared_ptr<const json> document) {
  auto defs = document->find("definitions");
  if (defs == document->end() || !defs->is_object()) {
    return errors::Fail("no definitions in the OpenAPI document");
  }
  Models out;
  for (auto it = defs->begin(); it != defs->end(); ++it) out.models_.emplace(it.key(), &*it);
  out.document_ = std::move(document);
  return out;
}

std::vector<std::string> Models::ListModels() const {
  std::vector<std::string> out;
  out.reserve(models_.size());
  for (const auto& [name, model] : models_) out.push_back(name);
  return out;
}

const json* Models::LookupModel(const std::string& name) const {
  auto it = models_.find(name);
  return it == models_.end() ? nullptr : it->second;
}

std::vector<kube::GroupVersionKind> GroupVersionKinds(const json& model) {
  std::vector<kube::GroupVersionKind> out;
  auto ext = model.find("x-kubernetes-group-version-kind");
  if (ext == model.end() || !ext->is_array()) return out;
  for (const json& e : *ext) {
    if (!e.is_object()) continue;
    auto g = e.find("group"), v = e.find("version"), k = e.find("kind");
    if (g == e.end() || v == e.end() || k == e.end() || !g->is_string() || !v->is_string() ||
        !k->is_string()) {
      continue;
    }
    out.push_back({g->get<std::string>(), v->get<std::string>(), k->get<std::string>()});
  }
  return out;
}

UniqueModels MakeUniqueModels(const Models& models) {
  UniqueModels out{models, {}};
  std::set<kube::GroupVersionKind> claimed;
  for (const auto& [name, model] : models.All()) {
    std::vector<kube::GroupVersionKind> gvks = GroupVersionKinds(*model);
    auto taken = std::find_if(gvks.begin(), gvks.end(), [&](const kube::GroupVersionKind& g) {
      return !g.kind.empty() && claimed.contains(g);
    });
    if (taken != gvks.end()) {
      out.duplicates.push_back(*taken);
      out.models.Erase(name);
      continue;
    }
    for (const auto& g : gvks) {
      if (!g.kind.empty()) claimed.insert(g);
    }
  }
  return out;
}

errors::Result<std::shared_ptr<const schema::Schema>> ToSchema(const Models& models) {
  std::vector<schema::TypeDef> types;
  types.reserve(models.size() + 2);
  Converter converter;
  for (const auto& [name, model_ptr] : models.All()) {
    const json& model = *model_ptr;
    std::optional<Atom> atom;
    if (IsUntypedName(name)) {
      atom = Atom{};
      atom->scalar = schema::Scalar::kUntyped;
      if (name.ends_with("RawExtension")) atom = DeducedAtom();
    } else {
      atom = converter.Convert(model);
    }
    types.push_back({name, atom ? std::move(*atom) : DeducedAtom()});
  }
  // A reference to a model that the document lacks reads any value rather than failing the
  // whole document.
  std::set<std::string_view> defined;  // views of the names in `types`, which stay put
  for (const auto& t : types) defined.insert(t.name);
  std::function<void(TypeRef&)> visit_ref;
  std::function<void(Atom&)> visit = [&](Atom& a) {
    if (a.list) visit_ref(a.list->element_type);
    if (a.map) {
      for (auto& f : a.map->fields) visit_ref(f.type);
      if (a.map->element_type) visit_ref(*a.map->element_type);
    }
  };
  visit_ref = [&](TypeRef& r) {
    if (r.inlined) return visit(*r.inlined);
    if (!defined.contains(r.named_type) && r.named_type != schema::kUntypedAtomic &&
        r.named_type != schema::kUntypedDeduced) {
      r.named_type = std::string(schema::kUntypedDeduced);
    }
  };
  for (auto& t : types) visit(t.atom);
  return schema::Schema::Build(std::move(types));
}

errors::Result<std::shared_ptr<const GvkParser>> GvkParser::New(const Models& models) {
  auto parser = std::make_shared<GvkParser>();
  auto s = ToSchema(models);
  if (!s) return std::unexpected(s.error());
  parser->schema_ = std::move(*s);
  for (const auto& [name, model] : models.All()) {
    for (const kube::GroupVersionKind& gvk : GroupVersionKinds(*model)) {
      if (gvk.kind.empty()) continue;
      if (!parser->gvks_.emplace(gvk, name).second) {
        return errors::Fail("duplicate entry for {}", gvk.String());
      }
    }
  }
  return std::shared_ptr<const GvkParser>(std::move(parser));
}

typed::ParseableType GvkParser::Type(const kube::GroupVersionKind& gvk) const {
  auto it = gvks_.find(gvk);
  if (it == gvks_.end()) return {};
  return {schema_, schema_->Find(it->second)};
}

}  // namespace vuvedu::smd::openapi
