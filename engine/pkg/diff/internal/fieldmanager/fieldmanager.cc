/*
 * Turns the managed-fields entries of an object into sets of owned fields keyed by manager, and
 * converts objects between JSON and schema-typed values, across API versions where needed.
 * DecodeManagedFields checks each entry, then takes its key from BuildManagerIdentifier and its
 * set from DecodeVersionedSet. VersionConverter unwraps a typed value through its TypeConverter,
 * lets the ObjectConvertor work on the JSON, and types the result again. The two sentinel errors
 * let IsMissingVersionError recognise later why a conversion failed.
 */
#include "engine/pkg/diff/internal/fieldmanager/fieldmanager.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::fieldmanager {
namespace {

using nlohmann::json;

const errors::Error kNoCorrespondingType = errors::Error::Sentinel("no corresponding type");
const errors::Error kNoConvertor =
    errors::Error::Sentinel("no object convertor: versions cannot be converted");

// Built once, on first use. Writing an empty set depends on no input, so a failure here is treated
// as impossible and ends the process.
const std::string& EmptyFieldsJSON() {
  static const std::string empty = [] {
    auto doc = SetToFields(smd::fieldpath::Set());
    if (!doc) {
      std::fprintf(stderr, "should never happen\n");
      std::abort();
    }
    return *doc;
  }();
  return empty;
}

// DecodeManagedFields fills both maps under the same identifiers, so an id found in one is in the
// other; an empty time means that the entry had none.
struct ManagedStruct : ManagedInterface {
  smd::fieldpath::ManagedFields fields;
  std::map<std::string, std::optional<metav1::Time>> times;
  const smd::fieldpath::ManagedFields& Fields() const override { return fields; }
  const std::map<std::string, std::optional<metav1::Time>>& Times() const override {
    return times;
  }
};

std::string_view TypeName(const json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // Has to come before is_number, which is true for integers as well: 3 is int64 and 3.5 is
  // float64.
  if (v.is_number_integer()) return "int64";
  if (v.is_number()) return "float64";
  if (v.is_null()) return "<nil>";
  return "map[string]interface {}";
}

}  // namespace

errors::Result<smd::fieldpath::Set> FieldsToSet(std::string_view fields_v1) {
  return smd::fieldpath::Set::FromFieldsV1(fields_v1);
}

errors::Result<std::string> SetToFields(const smd::fieldpath::Set& set) {
  return set.ToFieldsV1();
}

// An Apply manager is one owner whatever version it applied with, so its version leaves the key;
// Update entries for v1 and v1beta1 stay two owners. Time and fields go for both, as they describe
// one write and not who made it.
errors::Result<std::string> BuildManagerIdentifier(const metav1::ManagedFieldsEntry& entry) {
  metav1::ManagedFieldsEntry copy = entry;
  copy.time.reset();
  copy.fields_type.clear();
  copy.fields_v1.reset();
  if (copy.operation == "Apply") copy.api_version.clear();
  return codec::ToJSON(copy);
}

errors::Result<smd::fieldpath::VersionedSet> DecodeVersionedSet(
    const metav1::ManagedFieldsEntry& entry) {
  const std::string& doc = entry.fields_v1 ? *entry.fields_v1 : EmptyFieldsJSON();
  auto set = FieldsToSet(doc);
  if (!set) return errors::Fail("error decoding set: {}", set.error().message());
  return smd::fieldpath::VersionedSet{std::move(*set), entry.api_version,
                                      entry.operation == "Apply"};
}

errors::Result<std::unique_ptr<ManagedInterface>> DecodeManagedFields(
    const std::vector<metav1::ManagedFieldsEntry>& entries) {
  auto out = std::make_unique<ManagedStruct>();
  for (size_t i = 0; i < entries.size(); ++i) {
    const metav1::ManagedFieldsEntry& e = entries[i];
    if (e.operation != "Apply" && e.operation != "Update") {
      return errors::Fail("operation must be `Apply` or `Update`");
    }
    // Required for Apply too: the identifier leaves the version out there, but the versioned set
    // keeps it.
    if (e.api_version.empty()) return errors::Fail("apiVersion must not be empty");
    if (e.fields_type.empty()) return errors::Fail("missing fieldsType in managed fields entry {}", i);
    if (e.fields_type != "FieldsV1") {
      return errors::Fail("invalid fieldsType {:?} in managed fields entry {}", e.fields_type, i);
    }
    auto id = BuildManagerIdentifier(e);
    if (!id) {
      return errors::Fail("error decoding manager from {}: {}", codec::ToJSON(e),
                          id.error().message());
    }
    auto set = DecodeVersionedSet(e);
    if (!set) {
      return errors::Fail("error decoding versioned set from {}: {}", codec::ToJSON(e),
                          set.error().message());
    }
    // Entries with equal identifiers collapse, the later one replacing the set and the time of the
    // earlier. Two Apply entries that differ only in apiVersion are such a pair.
    out->fields[*id] = std::move(*set);
    out->times[*id] = e.time;
  }
  return std::unique_ptr<ManagedInterface>(std::move(out));
}

// The kind attached here is what IsNoCorrespondingTypeError matches, so the message can name the
// type without affecting that test.
errors::Error NoCorrespondingTypeError(const vuvedu::kube::GroupVersionKind& gvk) {
  return errors::Error::Wrap("", errors::Error(fmt::format("no corresponding type for {}",
                                                           gvk.String())))
      .AsKind(kNoCorrespondingType);
}

bool IsNoCorrespondingTypeError(const errors::Error& err) {
  return errors::Is(err, kNoCorrespondingType);
}

errors::Result<smd::typed::TypedValue> TypeConverter::ObjectToTyped(const json& object) const {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  // A null parser ends up as an invalid type and so gives the same error as a kind without a type
  // in the schema.
  smd::typed::ParseableType type = parser_ ? parser_->Type(gvk) : smd::typed::ParseableType{};
  if (!type.IsValid()) return std::unexpected(NoCorrespondingTypeError(gvk));
  return type.FromUnstructured(object);
}

errors::Result<json> TypeConverter::TypedToObject(const smd::typed::TypedValue& value) const {
  if (!value.value().is_object()) {
    return errors::Fail("failed to convert value to unstructured for type {}",
                        TypeName(value.value()));
  }
  return value.value();
}

VersionConverter::VersionConverter(std::shared_ptr<const TypeConverter> types,
                                   std::shared_ptr<const ObjectConvertor> convertor,
                                   vuvedu::kube::GroupVersion hub)
    : types_(std::move(types)), convertor_(std::move(convertor)), hub_(std::move(hub)) {}

errors::Result<smd::typed::TypedValue> VersionConverter::Convert(
    const smd::typed::TypedValue& value, const std::string& version) {
  // Errors carry no value here; the updater keeps its own input when conversion fails.
  auto object = types_->TypedToObject(value);
  if (!object) return std::unexpected(object.error());
  vuvedu::kube::GroupVersion target = vuvedu::kube::ParseGroupVersion(version);
  if (target.version.empty()) return errors::Fail("unexpected GroupVersion string: {}", version);
  vuvedu::kube::GroupVersion own = vuvedu::kube::GroupVersionKindOf(*object).GV();
  // Tested before the convertor, so values already at the target version pass through even where
  // no convertor was given.
  if (own == target) return value;
  if (!convertor_) return errors::Fail(errors::Error(kNoConvertor));
  // Goes through the hub version in the object's own group; the group of hub_ plays no part. With
  // hub version v1, apps/v1beta1 to apps/v1beta2 runs by way of apps/v1.
  vuvedu::kube::GroupVersion hub{own.group, hub_.version};
  auto at_hub = convertor_->ConvertToVersion(*object, hub);
  if (!at_hub) return std::unexpected(at_hub.error());
  auto converted = convertor_->ConvertToVersion(*at_hub, target);
  if (!converted) return std::unexpected(converted.error());
  return types_->ObjectToTyped(*converted);
}

// Covers three ways a version can be out of reach: the schema lacks the type, there is no
// convertor, or the convertor reports the error as not registered.
bool VersionConverter::IsMissingVersionError(const errors::Error& err) const {
  return IsNoCorrespondingTypeError(err) || errors::Is(err, kNoConvertor) ||
         (convertor_ && convertor_->IsNotRegistered(err));
}

std::unique_ptr<VersionConverter> NewVersionConverter(
    std::shared_ptr<const kube::GVKParser> parser,
    std::shared_ptr<const ObjectConvertor> convertor, vuvedu::kube::GroupVersion hub) {
  return std::make_unique<VersionConverter>(std::make_shared<TypeConverter>(std::move(parser)),
                                            std::move(convertor), std::move(hub));
}

}  // namespace vuvedu::engine::fieldmanager
