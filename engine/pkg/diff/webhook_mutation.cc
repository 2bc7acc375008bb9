/*
 * Reduces a dry run's answer to one manager's changes by set arithmetic on field paths.
 * RemoveWebhookMutation types both objects with the answer's schema type, joins the paths the
 * manager owns and cuts the others out of the answer, save the composite keys that identify list
 * items. What is left is merged over the live object, and fields the answer no longer has are then
 * removed. A failing step ends the work with its error, so no half-trimmed object is returned.
 */
#include "engine/pkg/diff/webhook_mutation.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/result.h"
#include "platform/kube/object.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::diff {

using nlohmann::json;
using smd::typed::TypedValue;

bool IsCompositeKeyField(const smd::fieldpath::Path& path) {
  if (path.empty() || smd::fieldpath::KindOf(path.back()) != smd::fieldpath::ElementKind::kField) {
    return false;
  }
  std::string name(smd::fieldpath::Body(path.back()));
  // Walks back from the last element but one. The test comes before the decrement, so the unsigned
  // index never wraps inside the loop.
  for (size_t i = path.size() - 1; i-- > 0;) {
    if (smd::fieldpath::KindOf(path[i]) != smd::fieldpath::ElementKind::kKey) continue;
    json key = smd::fieldpath::ParseBody(path[i]);
    // A key of one field doesn't count: `name` under [name="a"] gives false, `protocol` under
    // [port=80,protocol="TCP"] gives true.
    if (key.is_object() && key.size() > 1 && key.contains(name)) return true;
  }
  return false;
}

smd::fieldpath::Set FilterOutCompositeKeyFields(const smd::fieldpath::Set& set) {
  smd::fieldpath::Set out;
  set.ForEach([&](const smd::fieldpath::Path& p) {
    if (!IsCompositeKeyField(p)) out.Insert(p);
  });
  return out;
}

errors::Result<json> JSONStrToUnstructured(std::string_view text) {
  auto parsed = jsonread::Parse(text);
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "unmarshal error"));
  return parsed;
}

errors::Result<json> RemoveWebhookMutation(const json& predicted_live, const json& live,
                                           const kube::GVKParser* parser,
                                           const std::string& manager) {
  std::string kind = jsonread::String(predicted_live, "kind");
  std::string name = vuvedu::kube::NameOf(predicted_live);
  const json* managed = vuvedu::kube::MetadataField(predicted_live, "managedFields");
  if (!managed || !managed->is_array() || managed->empty()) {
    return errors::Fail("predictedLive for resource {}/{} must have the managedFields", kind, name);
  }
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(predicted_live);
  // Without a parser the schemaless type stands in, as for the structured-merge diff.
  smd::typed::ParseableType type = parser ? parser->Type(gvk) : smd::typed::DeducedParseableType();
  if (!type.IsValid()) {
    return errors::Fail("unable to resolve parseableType for GroupVersionKind: {}", gvk.String());
  }
  auto typed_predicted = type.FromUnstructured(predicted_live);
  if (!typed_predicted) {
    return errors::Fail(errors::Wrap(
        typed_predicted.error(), "error converting predicted live state from unstructured to {}",
        gvk.String()));
  }
  auto typed_live = type.FromUnstructured(live);
  if (!typed_live) {
    return errors::Fail(errors::Wrap(
        typed_live.error(), "error converting live state from unstructured to {}", gvk.String()));
  }
  smd::fieldpath::Set manager_set;
  for (const json& entry : *managed) {
    const json* fields =
        entry.is_object() && entry.contains("fieldsV1") ? &entry["fieldsV1"] : nullptr;
    // Entries of the other managers are parsed too, so a malformed one fails the call.
    auto set = smd::fieldpath::Set::FromFieldsV1(fields ? fields->dump() : "{}");
    if (!set) return errors::Fail(errors::Wrap(set.error(), "error building managedFields set"));
    if (jsonread::StringView(entry, "manager") == manager) {
      // One manager can have several entries, such as an Apply and an Update; their fields are
      // joined.
      manager_set = manager_set.Union(*set);
    }
  }
  if (manager_set.Empty()) return errors::Fail("no managed fields found for manager: {}", manager);
  smd::fieldpath::Set non_manager = typed_predicted->ToFieldSet().Difference(manager_set);
  smd::typed::Comparison cmp = typed_live->Compare(*typed_predicted);
  if (!cmp.removed.Empty()) cmp.removed = cmp.removed.Difference(non_manager);
  // Keeps key fields such as a port's protocol in the answer even if the manager doesn't own them,
  // because the merge matches list items by key.
  non_manager = FilterOutCompositeKeyFields(non_manager);
  TypedValue trimmed = typed_predicted->RemoveItems(non_manager);
  // Merge keeps live fields that `trimmed` lacks, so on its own it would bring removed fields
  // back; the removal must come last.
  TypedValue merged = typed_live->Merge(trimmed).RemoveItems(cmp.removed);
  if (!merged.value().is_object()) {
    return errors::Fail("error converting live typedValue: expected map got {}",
                        GoTypeName(merged.value()));
  }
  return merged.value();
}

}  // namespace vuvedu::engine::diff
