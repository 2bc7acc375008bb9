// Typed values: a JSON value read against a schema type, and what structured merging does with
// them (the fields they set, how two of them differ, merging and removing fields).
//
//   typed::ParseableType type{schema, schema->Find("io.k8s.api.apps.v1.Deployment")};
//   auto live = type.FromUnstructured(live_json);       // validates
//   auto config = type.FromUnstructured(config_json);
//   auto fields = config->ToFieldSet();                  // every path config sets
//   auto diff = live->Compare(*config);                  // removed / modified / added paths
//   auto merged = live->Merge(*config);                  // config's values win
//
// Which paths a value sets: every scalar, every atomic list or map (as one path, nothing
// below), every list item of a keyed or set list, and every map that takes arbitrary keys (so
// that its existence is owned as well as its entries). A map of declared fields (a struct) and
// a keyed list are not paths of their own, only their contents are.
//
// Validation (FromUnstructured) rejects a value whose shape its type does not allow: a field
// that a struct does not declare, a scalar of the wrong kind, an item of a keyed list without
// its key fields (unless the key field has a default), and two items with one key. Null is
// allowed everywhere.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/smd/fieldpath/set.h"
#include "platform/smd/schema/schema.h"
#include "util/errors/errors.h"

namespace vuvedu::smd::typed {

// The paths by which two values differ: removed (only the left side sets them), modified (a
// scalar or atomic value both set, differently) and added (only the right side sets them).
struct Comparison {
  fieldpath::Set removed;
  fieldpath::Set modified;
  fieldpath::Set added;

  bool IsSame() const { return removed.Empty() && modified.Empty() && added.Empty(); }
  std::string String() const;
};

class TypedValue {
 public:
  // Wraps `value` as `type` of `schema` without validating it (the caller checked it, or made
  // it from values that were checked).
  TypedValue(std::shared_ptr<const nlohmann::json> value,
             std::shared_ptr<const schema::Schema> schema, const schema::Atom* type);

  const nlohmann::json& value() const { return *value_; }
  std::shared_ptr<const nlohmann::json> shared_value() const { return value_; }
  const std::shared_ptr<const schema::Schema>& schema() const { return schema_; }
  const schema::Atom* type() const { return type_; }

  // Checks the value against its type (see the header comment); the error lists each problem
  // with its path.
  errors::Status Validate() const;

  fieldpath::Set ToFieldSet() const;
  // Compares this value (left) with `rhs` (right); both must be of the same type.
  Comparison Compare(const TypedValue& rhs) const;
  // This value with `rhs` merged over it: `rhs` wins on scalars and atomic values; maps merge by
  // key and keyed lists by item key (items keep `rhs`'s order, items only this value has keep
  // their place after the item they followed).
  TypedValue Merge(const TypedValue& rhs) const;
  // This value without the members of `set` (a removed list item or map entry takes everything
  // below it; a map or list that the removal empties goes too).
  TypedValue RemoveItems(const fieldpath::Set& set) const;

  bool operator==(const TypedValue& other) const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
  std::shared_ptr<const schema::Schema> schema_;
  const schema::Atom* type_;
};

// A type of a schema, ready to read values.
struct ParseableType {
  std::shared_ptr<const schema::Schema> schema;
  const schema::Atom* type = nullptr;

  bool IsValid() const { return schema && type; }
  // Reads and validates a JSON value (an unstructured object's content); takes the value.
  errors::Result<TypedValue> FromUnstructured(nlohmann::json value) const;
};

// The type of values no schema describes: maps are sets of separately owned fields, lists and
// scalars are atomic.
ParseableType DeducedParseableType();

}  // namespace vuvedu::smd::typed
