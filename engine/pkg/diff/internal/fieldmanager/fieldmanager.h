// What the structured-merge updater needs from a live object: its managed fields decoded per
// manager, the identifier of a manager, and typed values of its group/version/kind that can
// move between API versions.
//
//   auto managed = fieldmanager::DecodeManagedFields(meta.managed_fields);
//   auto id = fieldmanager::BuildManagerIdentifier({.manager = "vuvedu", .operation = "Apply"});
//   fieldmanager::TypeConverter types(parser);
//   auto live = types.ObjectToTyped(live_json);
//   auto converter = fieldmanager::NewVersionConverter(parser, convertor, {"apps", "v1"});
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/pkg/utils/kube/gvk_parser.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "platform/kube/object.h"
#include "platform/smd/fieldpath/managers.h"
#include "platform/smd/merge/update.h"
#include "platform/smd/typed/typed.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::fieldmanager {

// A field set from its managed-fields document, and back.
errors::Result<smd::fieldpath::Set> FieldsToSet(std::string_view fields_v1);
errors::Result<std::string> SetToFields(const smd::fieldpath::Set& set);

// The decoded managed fields of one object.
class ManagedInterface {
 public:
  virtual ~ManagedInterface() = default;
  // Manager identifier -> its versioned field set.
  virtual const smd::fieldpath::ManagedFields& Fields() const = 0;
  // Manager identifier -> the entry's time (nullopt when the entry had none).
  virtual const std::map<std::string, std::optional<metav1::Time>>& Times() const = 0;
};

// Decodes entries in order: each must have operation "Apply" or "Update" ("operation must be
// `Apply` or `Update`"), an apiVersion ("apiVersion must not be empty"), and fieldsType
// "FieldsV1" ("missing fieldsType in managed fields entry %d", "invalid fieldsType %q in managed
// fields entry %d", counting from 0). A later entry with the same identifier replaces an
// earlier one; an entry without fieldsV1 is an empty set. The first bad entry fails the call.
errors::Result<std::unique_ptr<ManagedInterface>> DecodeManagedFields(
    const std::vector<metav1::ManagedFieldsEntry>& entries);

// The entry as JSON without time, fieldsType and fieldsV1, and without apiVersion for an
// apply: {"manager":"x","operation":"Apply"}.
errors::Result<std::string> BuildManagerIdentifier(const metav1::ManagedFieldsEntry& entry);

// The entry's field set with its apiVersion, applied exactly when the operation is "Apply".
errors::Result<smd::fieldpath::VersionedSet> DecodeVersionedSet(
    const metav1::ManagedFieldsEntry& entry);

// Typed values of objects by the schema of their group/version/kind.
class TypeConverter {
 public:
  explicit TypeConverter(std::shared_ptr<const kube::GVKParser> parser)
      : parser_(std::move(parser)) {}
  virtual ~TypeConverter() = default;
  // Fails with NoCorrespondingTypeError when the parser has no type for the object's kind, or
  // with the validation error.
  virtual errors::Result<smd::typed::TypedValue> ObjectToTyped(const nlohmann::json& object) const;
  // The value as an unstructured object ("failed to convert value to unstructured for type %T"
  // when it is not a map).
  virtual errors::Result<nlohmann::json> TypedToObject(const smd::typed::TypedValue& value) const;

 private:
  std::shared_ptr<const kube::GVKParser> parser_;
};

// Converts an unstructured object to another group/version (the typed scheme of built-in
// kinds). `IsNotRegistered` recognises its error for a kind or version it does not know.
class ObjectConvertor {
 public:
  virtual ~ObjectConvertor() = default;
  virtual errors::Result<nlohmann::json> ConvertToVersion(
      const nlohmann::json& object, const vuvedu::kube::GroupVersion& target) const = 0;
  virtual bool IsNotRegistered(const errors::Error& err) const = 0;
};

// "no corresponding type for %v" (the group/version/kind's text form).
errors::Error NoCorrespondingTypeError(const vuvedu::kube::GroupVersionKind& gvk);
bool IsNoCorrespondingTypeError(const errors::Error& err);

// Moves typed values between versions through a hub version of their group. Convert hands back
// its input unchanged when the value already has the version; otherwise the object goes to the
// hub (its group with the hub's version) and then to the target through the convertor. A null
// convertor knows no versions.
class VersionConverter : public smd::merge::Converter {
 public:
  VersionConverter(std::shared_ptr<const TypeConverter> types,
                   std::shared_ptr<const ObjectConvertor> convertor,
                   vuvedu::kube::GroupVersion hub);
  errors::Result<smd::typed::TypedValue> Convert(const smd::typed::TypedValue& value,
                                                 const std::string& version) override;
  bool IsMissingVersionError(const errors::Error& err) const override;

 private:
  std::shared_ptr<const TypeConverter> types_;
  std::shared_ptr<const ObjectConvertor> convertor_;
  vuvedu::kube::GroupVersion hub_;
};

std::unique_ptr<VersionConverter> NewVersionConverter(
    std::shared_ptr<const kube::GVKParser> parser,
    std::shared_ptr<const ObjectConvertor> convertor, vuvedu::kube::GroupVersion hub);

}  // namespace vuvedu::engine::fieldmanager
