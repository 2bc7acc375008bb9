/*
 * Merges an applied object into the live one and keeps track of which manager owns which fields.
 * Both objects are turned into typed values without their managedFields, while the live entries
 * are decoded into per-manager field sets. The updater takes these and returns the merged object
 * with new sets, or a conflict. The sets are then encoded back into metadata.managedFields, with
 * the times of the other managers carried over.
 */
#include "test/fakekube/server_side_apply.h"

#include "engine/pkg/diff/internal/fieldmanager/fieldmanager.h"
#include "engine/pkg/utils/kube/gvk_parser.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "platform/smd/merge/update.h"

namespace vuvedu::fakekube {

using nlohmann::json;
namespace fm = engine::fieldmanager;

namespace {

// Takes its argument by value, so the caller's object keeps its entries. Ownership travels
// separately as field sets; left in the object, the entries would be merged like ordinary fields.
json WithoutManagedFields(json object) {
  if (object.is_object() && object.contains("metadata") && object["metadata"].is_object()) {
    object["metadata"].erase("managedFields");
  }
  return object;
}

}  // namespace

errors::Result<json> ServerSideApply(const json& live, const json& applied,
                                     const std::string& manager, bool force,
                                     const std::string& now) {
  kube::GroupVersionKind gvk = kube::GroupVersionKindOf(applied);
  smd::typed::ParseableType type =
      engine::kube::ResolveParseableType(gvk, engine::scheme::StaticParser().get());
  // A kind the static parser does not know falls back to a type deduced from the data itself, so
  // it can still be applied.
  if (!type.IsValid()) type = smd::typed::DeducedParseableType();

  // A missing live object becomes a skeleton with the applied apiVersion, kind and empty metadata,
  // so creation and update share one path.
  json base = live.is_null() ? json{{"apiVersion", applied["apiVersion"]},
                                    {"kind", applied["kind"]},
                                    {"metadata", json::object()}}
                             : WithoutManagedFields(live);
  auto live_typed = type.FromUnstructured(base);
  if (!live_typed) return std::unexpected(live_typed.error());
  auto config_typed = type.FromUnstructured(WithoutManagedFields(applied));
  if (!config_typed) return std::unexpected(config_typed.error());

  smd::fieldpath::ManagedFields managers;
  std::map<std::string, json> times;
  const json* entries = live.is_null() ? nullptr : kube::MetadataField(live, "managedFields");
  if (entries != nullptr && entries->is_array()) {
    for (const auto& e : *entries) {
      metav1::ManagedFieldsEntry entry;
      entry.manager = e.value("manager", "");
      entry.operation = e.value("operation", "");
      entry.api_version = e.value("apiVersion", "");
      entry.fields_type = e.value("fieldsType", "");
      entry.subresource = e.value("subresource", "");
      if (e.contains("fieldsV1")) entry.fields_v1 = codec::RawJSON(e["fieldsV1"].dump());
      auto id = fm::BuildManagerIdentifier(entry);
      auto set = fm::DecodeVersionedSet(entry);
      // An entry whose identifier or field set cannot be decoded is skipped, and so does not reach
      // the updater.
      if (!id || !set) continue;
      managers[*id] = std::move(*set);
      // The field sets have no place for the time, so it is kept aside under the same identifier
      // until the entries are rebuilt.
      if (e.contains("time")) times[*id] = e["time"];
    }
  }
  // Identifies this apply by manager and "Apply" operation; the resulting key is what the updater
  // records ownership under and what picks the new timestamp below.
  metav1::ManagedFieldsEntry mine;
  mine.manager = manager;
  mine.operation = "Apply";
  auto id = fm::BuildManagerIdentifier(mine);
  if (!id) return std::unexpected(id.error());

  smd::merge::Updater updater;
  std::string api_version = applied.value("apiVersion", "");
  auto updated =
      updater.Apply(*live_typed, *config_typed, api_version, std::move(managers), *id, force);
  if (!updated) {
    // A conflict is given the kAborted code; other errors pass through unchanged.
    if (smd::merge::IsConflict(updated.error())) {
      return errors::Fail(updated.error().WithCode(errors::Code::kAborted));
    }
    return std::unexpected(updated.error());
  }
  // When the updater returns no object, the base built above is the result.
  json result = updated->object ? updated->object->value() : base;
  json fields = json::array();
  for (const auto& [key, versioned] : updated->managers) {
    // The map keys are themselves JSON text. Parsing with exceptions off yields a non-object for a
    // bad key, which is then skipped.
    json ident = json::parse(key, nullptr, false);
    if (!ident.is_object()) continue;
    auto text = fm::SetToFields(versioned.set);
    if (!text) return std::unexpected(text.error());
    json entry = {{"manager", ident.value("manager", "")},
                  {"operation", ident.value("operation", "")},
                  {"apiVersion", versioned.api_version},
                  {"time", key == *id || !times.contains(key) ? json(now) : times[key]},
                  {"fieldsType", "FieldsV1"},
                  {"fieldsV1", json::parse(*text)}};
    if (ident.contains("subresource")) entry["subresource"] = ident["subresource"];
    fields.push_back(std::move(entry));
  }
  if (!fields.empty()) kube::MutableMetadata(result)["managedFields"] = std::move(fields);
  return result;
}

}  // namespace vuvedu::fakekube
