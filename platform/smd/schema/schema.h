// The type model of structured merging: which fields an object has, which lists are keyed by
// which fields, which maps and lists are owned as a whole.
//
//   auto schema = schema::Parse(text);        // the type-description format, YAML or JSON
//   const schema::Atom* deployment = (*schema)->Find("io.k8s.api.apps.v1.Deployment");
//
// A `Schema` is a list of named types. A type (`Atom`) describes a value as a scalar, a list,
// a map, or several of these at once (an untyped value may be any). Types refer to one another
// by name (`TypeRef::named_type`) or nest inline; after parsing every reference is resolved to
// the `Atom` it names, so walking a value against its type costs no lookups by name.
//
// The description format (the top level is a map with a `types` list):
//
//   types:
//   - name: io.k8s.api.core.v1.PodSpec
//     map:
//       fields:
//       - name: containers
//         type:
//           list:
//             elementType: {namedType: io.k8s.api.core.v1.Container}
//             elementRelationship: associative
//             keys: [name]
//       elementRelationship: separable      # or atomic; omitted for a struct
//   - name: name
//     scalar: string                          # string, numeric, boolean or untyped
//
// Two names always resolve, whether or not the text defines them: "__untyped_atomic_" (any
// value, owned as a whole) and "__untyped_deduced_" (any value; maps are sets of separately
// owned fields, lists are atomic), the type of values no schema describes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/errors/errors.h"

namespace vuvedu::smd::schema {

inline constexpr std::string_view kUntypedAtomic = "__untyped_atomic_";
inline constexpr std::string_view kUntypedDeduced = "__untyped_deduced_";

// How the parts of a list or map are owned.
enum class ElementRelationship {
  kNone,         // not given (a struct: each declared field separately)
  kAtomic,       // the whole value is one field
  kAssociative,  // list items identified by their keys (or by value for scalar items)
  kSeparable,    // map entries owned separately
};

enum class Scalar { kString, kNumeric, kBoolean, kUntyped };

struct Atom;

// A reference to a type: by name, or an inline description. `resolved` points at the described
// atom once the schema is linked (always, for a schema returned by Parse or Build).
struct TypeRef {
  std::string named_type;
  std::shared_ptr<Atom> inlined;
  const Atom* resolved = nullptr;
};

struct StructField {
  std::string name;
  TypeRef type;
  // The field's default as compact JSON, empty when none.
  std::string default_json;
};

// A union of fields of one map: at most one member set, optionally named by a discriminator.
struct Union {
  std::string discriminator;
  bool deduce_invalid_discriminator = false;
  struct Member {
    std::string field_name;
    std::string discriminator_value;
  };
  std::vector<Member> fields;
};

struct Map {
  std::vector<StructField> fields;
  // Type of entries whose key is not a declared field; none when only the fields are allowed.
  std::optional<TypeRef> element_type;
  ElementRelationship relationship = ElementRelationship::kNone;
  std::vector<Union> unions;

  // The declared field called `name`, or null.
  const StructField* Field(const std::string& name) const;
  // Declared fields by name, filled when the schema is linked.
  std::unordered_map<std::string, size_t> field_index;
};

struct List {
  TypeRef element_type;
  ElementRelationship relationship = ElementRelationship::kAtomic;
  // For an associative list of maps: the fields that identify an item, in order.
  std::vector<std::string> keys;
};

// A type: any combination of the three forms (at least one for a usable type).
struct Atom {
  std::optional<Scalar> scalar;
  std::optional<List> list;
  std::optional<Map> map;
};

struct TypeDef {
  std::string name;
  Atom atom;
};

class Schema {
 public:
  // Builds a linked schema from named types; fails on a reference to an undefined name or on a
  // name defined twice. The two untyped names are added when missing.
  static errors::Result<std::shared_ptr<const Schema>> Build(std::vector<TypeDef> types);

  // The named type, or null.
  const Atom* Find(std::string_view name) const;
  // The named types in definition order.
  const std::deque<TypeDef>& types() const { return types_; }

  // The two types every schema has.
  const Atom* UntypedAtomic() const { return untyped_atomic_; }
  const Atom* Deduced() const { return deduced_; }

 private:
  std::deque<TypeDef> types_;  // a deque keeps atoms in place while types are added
  std::unordered_map<std::string, const Atom*> by_name_;
  const Atom* untyped_atomic_ = nullptr;
  const Atom* deduced_ = nullptr;
};

// A schema holding only the two untyped types, shared by the whole process.
std::shared_ptr<const Schema> DeducedOnly();

// Parses the description format from YAML or JSON text ("unable to parse schema: ..." on bad
// text or a bad entry, naming the type).
errors::Result<std::shared_ptr<const Schema>> Parse(std::string_view text);
// The same from an already parsed document.
errors::Result<std::shared_ptr<const Schema>> ParseDocument(const nlohmann::json& document);

}  // namespace vuvedu::smd::schema
