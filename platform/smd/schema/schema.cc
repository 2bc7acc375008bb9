#include "platform/smd/schema/schema.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::smd::schema {
namespace {

using nlohmann::json;

Atom UntypedAtom(std::string_view list_element, std::string_view map_element,
                 ElementRelationship map_relationship) {
  Atom atom;
  atom.scalar = Scalar::kUntyped;
  atom.list = List{};
  atom.list->element_type.named_type = std::string(list_element);
  atom.list->relationship = ElementRelationship::kAtomic;
  atom.map = Map{};
  atom.map->element_type = TypeRef{};
  atom.map->element_type->named_type = std::string(map_element);
  atom.map->relationship = map_relationship;
  return atom;
}

struct Linker {
  const std::unordered_map<std::string, const Atom*>& by_name;
  std::string error;

  bool Ref(TypeRef& ref, const std::string& where) {
    if (ref.inlined) {
      ref.resolved = ref.inlined.get();
      return Link(*ref.inlined, where);
    }
    auto it = by_name.find(ref.named_type);
    if (it == by_name.end()) {
      error = fmt::format("type {}: no type named {:?}", where, ref.named_type);
      return false;
    }
    ref.resolved = it->second;
    return true;
  }

  bool Link(Atom& atom, const std::string& where) {
    if (atom.list && !Ref(atom.list->element_type, where)) return false;
    if (atom.map) {
      Map& map = *atom.map;
      map.field_index.clear();
      for (size_t i = 0; i < map.fields.size(); ++i) {
        if (!map.field_index.emplace(map.fields[i].name, i).second) {
          error = fmt::format("type {}: field {:?} declared twice", where, map.fields[i].name);
          return false;
        }
        if (!Ref(map.fields[i].type, where)) return false;
      }
      if (map.element_type && !Ref(*map.element_type, where)) return false;
    }
    return true;
  }
};

errors::Result<ElementRelationship> ParseRelationship(const json& node) {
  if (!node.is_string()) return ElementRelationship::kNone;
  const std::string& s = node.get_ref<const std::string&>();
  if (s == "atomic") return ElementRelationship::kAtomic;
  if (s == "associative") return ElementRelationship::kAssociative;
  if (s == "separable") return ElementRelationship::kSeparable;
  if (s.empty()) return ElementRelationship::kNone;
  return errors::Fail("unknown elementRelationship {:?}", s);
}

errors::Result<Atom> ParseAtom(const json& node);

errors::Result<TypeRef> ParseRef(const json& node) {
  TypeRef ref;
  if (!node.is_object()) return errors::Fail("a type must be a map");
  if (auto it = node.find("namedType"); it != node.end() && it->is_string()) {
    ref.named_type = it->get<std::string>();
    return ref;
  }
  auto atom = ParseAtom(node);
  if (!atom) return std::unexpected(atom.error());
  ref.inlined = std::make_shared<Atom>(std::move(*atom));
  return ref;
}

errors::Result<Atom> ParseAtom(const json& node) {
  Atom atom;
  if (auto it = node.find("scalar"); it != node.end()) {
    std::string s = it->is_string() ? it->get<std::string>() : "";
    if (s == "string") atom.scalar = Scalar::kString;
    else if (s == "numeric") atom.scalar = Scalar::kNumeric;
    else if (s == "boolean") atom.scalar = Scalar::kBoolean;
    else if (s == "untyped") atom.scalar = Scalar::kUntyped;
    else return errors::Fail("unknown scalar {:?}", s);
  }
  if (auto it = node.find("list"); it != node.end()) {
    List list;
    auto element = it->find("elementType");
    if (element == it->end()) return errors::Fail("a list needs an elementType");
    auto ref = ParseRef(*element);
    if (!ref) return std::unexpected(ref.error());
    list.element_type = std::move(*ref);
    auto rel = ParseRelationship(jsonread::Member(*it, "elementRelationship"));
    if (!rel) return std::unexpected(rel.error());
    list.relationship = *rel == ElementRelationship::kNone ? ElementRelationship::kAtomic : *rel;
    if (auto keys = it->find("keys"); keys != it->end() && keys->is_array()) {
      list.keys = jsonread::Strings(*keys);
    }
    atom.list = std::move(list);
  }
  if (auto it = node.find("map"); it != node.end()) {
    Map map;
    if (auto fields = it->find("fields"); fields != it->end() && fields->is_array()) {
      for (const json& f : *fields) {
        StructField field;
        field.name = jsonread::String(f, "name");
        auto type = f.find("type");
        if (type == f.end()) return errors::Fail("field {:?} has no type", field.name);
        auto ref = ParseRef(*type);
        if (!ref) return std::unexpected(errors::Wrap(ref.error(), "field {:?}", field.name));
        field.type = std::move(*ref);
        if (auto d = f.find("default"); d != f.end()) field.default_json = d->dump();
        map.fields.push_back(std::move(field));
      }
    }
    if (auto element = it->find("elementType"); element != it->end()) {
      auto ref = ParseRef(*element);
      if (!ref) return std::unexpected(ref.error());
      map.element_type = std::move(*ref);
    }
    auto rel = ParseRelationship(jsonread::Member(*it, "elementRelationship"));
    if (!rel) return std::unexpected(rel.error());
    map.relationship = *rel;
    if (auto unions = it->find("unions"); unions != it->end() && unions->is_array()) {
      for (const json& u : *unions) {
        Union un;
        un.discriminator = jsonread::String(u, "discriminator");
        un.deduce_invalid_discriminator = jsonread::Bool(u, "deduceInvalidDiscriminator");
        if (auto fs = u.find("fields"); fs != u.end() && fs->is_array()) {
          for (const json& m : *fs) {
            un.fields.push_back(
                {jsonread::String(m, "fieldName"), jsonread::String(m, "discriminatorValue")});
          }
        }
        map.unions.push_back(std::move(un));
      }
    }
    atom.map = std::move(map);
  }
  if (!atom.scalar && !atom.list && !atom.map && !node.contains("untyped")) {
    // An empty description stands for any value, as the deduced type.
    atom = UntypedAtom(kUntypedAtomic, kUntypedDeduced, ElementRelationship::kSeparable);
  }
  if (node.contains("untyped") && !atom.scalar && !atom.list && !atom.map) {
    atom = UntypedAtom(kUntypedAtomic, kUntypedAtomic, ElementRelationship::kAtomic);
  }
  return atom;
}

}  // namespace

const StructField* Map::Field(const std::string& name) const {
  auto it = field_index.find(name);
  return it == field_index.end() ? nullptr : &fields[it->second];
}

const Atom* Schema::Find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

errors::Result<std::shared_ptr<const Schema>> Schema::Build(std::vector<TypeDef> types) {
  auto schema = std::make_shared<Schema>();
  for (TypeDef& t : types) schema->types_.push_back(std::move(t));
  bool has_atomic = false, has_deduced = false;
  for (const TypeDef& t : schema->types_) {
    has_atomic |= t.name == kUntypedAtomic;
    has_deduced |= t.name == kUntypedDeduced;
  }
  if (!has_atomic) {
    schema->types_.push_back({std::string(kUntypedAtomic),
                              UntypedAtom(kUntypedAtomic, kUntypedAtomic,
                                          ElementRelationship::kAtomic)});
  }
  if (!has_deduced) {
    schema->types_.push_back({std::string(kUntypedDeduced),
                              UntypedAtom(kUntypedAtomic, kUntypedDeduced,
                                          ElementRelationship::kSeparable)});
  }
  schema->by_name_.reserve(schema->types_.size());
  for (const TypeDef& t : schema->types_) {
    if (!schema->by_name_.emplace(t.name, &t.atom).second) {
      return errors::Fail("type {:?} is defined twice", t.name);
    }
  }
  Linker linker{schema->by_name_, {}};
  for (TypeDef& t : schema->types_) {
    if (!linker.Link(t.atom, t.name)) return errors::Fail("{}", linker.error);
  }
  schema->untyped_atomic_ = schema->Find(kUntypedAtomic);
  schema->deduced_ = schema->Find(kUntypedDeduced);
  return std::shared_ptr<const Schema>(std::move(schema));
}

std::shared_ptr<const Schema> DeducedOnly() {
  static const std::shared_ptr<const Schema> schema = *Schema::Build({});
  return schema;
}

errors::Result<std::shared_ptr<const Schema>> ParseDocument(const json& document) {
  auto types = document.find("types");
  if (!document.is_object() || types == document.end() || !types->is_array()) {
    return errors::Fail("unable to parse schema: no types list");
  }
  std::vector<TypeDef> defs;
  defs.reserve(types->size());
  for (const json& t : *types) {
    if (!t.is_object()) return errors::Fail("unable to parse schema: a type must be a map");
    std::string name = jsonread::String(t, "name");
    auto atom = ParseAtom(t);
    if (!atom) return errors::Fail("unable to parse schema: type {:?}: {}", name, atom.error());
    defs.push_back({std::move(name), std::move(*atom)});
  }
  auto schema = Schema::Build(std::move(defs));
  if (!schema) return errors::Fail("unable to parse schema: {}", schema.error());
  return schema;
}

errors::Result<std::shared_ptr<const Schema>> Parse(std::string_view text) {
  auto document = yaml::ParseYAML(text);
  if (!document) return errors::Fail("unable to parse schema: {}", document.error());
  return ParseDocument(*document);
}

}  // namespace vuvedu::smd::schema
