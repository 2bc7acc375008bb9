/*
 * Predicts what live would look like after applying the config and compares that with live as JSON
 * text. StructuredMergeDiff computes the prediction locally: typed values go through the merge
 * updater together with live's managed fields, and both sides are then normalised alike.
 * ServerSideDiff asks a dry runner instead, then trims, normalises and, for Secrets, masks the
 * answer before comparing. Both hand a pair with an absent side to
 * HandleResourceCreateOrDeleteDiff.
 */
#include "engine/pkg/diff/structured_merge.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/internal/fieldmanager/fieldmanager.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/diff/result.h"
#include "engine/pkg/diff/webhook_mutation.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "platform/smd/merge/update.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;
using smd::typed::TypedValue;

// Removed from both sides, since a stored copy of an earlier config would otherwise count as a
// difference of its own.
constexpr char kLastApplied[] = "kubectl.kubernetes.io/last-applied-configuration";

// Converts between the served versions of one group that the built-in kinds share a shape
// across; other conversions are reported as not registered, which the updater treats as a
// missing version.
class SchemeConvertor : public fieldmanager::ObjectConvertor {
 public:
  // The group is compared first, so apps/v1 to v1 fails here with the phrase that IsNotRegistered
  // looks for. Within a group the scheme does the conversion.
  errors::Result<json> ConvertToVersion(const json& object,
                                        const vuvedu::kube::GroupVersion& target) const override {
    if (vuvedu::kube::GroupVersionKindOf(object).group != target.group) {
      return errors::Fail("converting ({}) to ({}): no conversion between these versions",
                          vuvedu::kube::GroupVersionKindOf(object).String(), target.String());
    }
    return engine::scheme::ConvertToVersion(object, target.version);
  }
  // Recognition rests on the message text, so this phrase and the one in ConvertToVersion must
  // change together.
  bool IsNotRegistered(const errors::Error& err) const override {
    return err.message().find("no conversion between these versions") != std::string::npos;
  }
};

// An absent or null managedFields gives an empty list, as for an object nobody has applied yet.
// Any other value that is not a list is an error, and one unreadable entry fails the whole call,
// so ownership is never read in part.
errors::Result<std::vector<metav1::ManagedFieldsEntry>> ManagedFieldsOf(const json& object) {
  const json* entries = vuvedu::kube::MetadataField(object, "managedFields");
  if (!entries || entries->is_null()) return std::vector<metav1::ManagedFieldsEntry>{};
  if (!entries->is_array()) return errors::Fail("managedFields must be a list");
  std::vector<metav1::ManagedFieldsEntry> out;
  out.reserve(entries->size());
  for (const json& e : *entries) {
    auto entry = codec::FromJSONValue<metav1::ManagedFieldsEntry>(e);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// The identifier selects this manager's own set among live's managed fields, which lets the
// updater drop fields the manager applied earlier and the config no longer has. The operation is
// part of the entry it is built from.
errors::Result<std::string> BuildManagerInfoForApply(const std::string& manager) {
  metav1::ManagedFieldsEntry entry;
  entry.manager = manager;
  entry.operation = "Apply";
  return fieldmanager::BuildManagerIdentifier(entry);
}

// Runs the updater's apply of config over live as `manager`, forcing conflicts. nullopt when
// nothing would change.
errors::Result<std::optional<TypedValue>> Apply(const TypedValue& config, const TypedValue& live,
                                                const json& config_object,
                                                const kube::GVKParser* parser,
                                                const std::string& manager) {
  std::string api_version = jsonread::String(config_object, "apiVersion");
  // The caller keeps ownership of the parser, so the deleter does nothing. The pointer, and the
  // converter built on it, must therefore not outlive this call.
  std::shared_ptr<const kube::GVKParser> shared(parser, [](const kube::GVKParser*) {});
  static const auto convertor = std::make_shared<const SchemeConvertor>();
  auto converter = fieldmanager::NewVersionConverter(shared, convertor,
                                                     vuvedu::kube::ParseGroupVersion(api_version));
  auto entries = ManagedFieldsOf(live.value());
  if (!entries) return errors::Fail(errors::Wrap(entries.error(), "error decoding managed fields"));
  auto managed = fieldmanager::DecodeManagedFields(*entries);
  if (!managed) return errors::Fail(errors::Wrap(managed.error(), "error decoding managed fields"));
  auto id = BuildManagerInfoForApply(manager);
  if (!id) return errors::Fail(errors::Wrap(id.error(), "error building manager info"));
  // The updater is given a plain pointer, so the converter has to stay alive until the apply is
  // done.
  smd::merge::Updater updater(converter.get());
  // The updater takes live before config, the reverse of this function's own parameters. The final
  // argument forces conflicts.
  auto out = updater.Apply(live, config, api_version, (*managed)->Fields(), *id, true);
  if (!out) return errors::Fail(errors::Wrap(out.error(), "error while running updater.Apply"));
  return std::move(out->object);
}

// Produces the comparable text of one side. Kinds outside the built-in scheme are returned without
// defaults; for known kinds the decode serves only as a validity check before the defaults are
// patched in.
errors::Result<std::string> NormalizeTypedValue(const TypedValue& value) {
  // A separate JSON value, so removing the annotation leaves the typed value as it was.
  json object = value.value();
  if (!object.is_object()) {
    return errors::Fail("error converting result typedValue: expected map got {}",
                        GoTypeName(object));
  }
  if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
    if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) {
      ann->erase(kLastApplied);
    }
  }
  // Written after the annotation is gone, because this text is what gets returned or patched.
  std::string text = WriteJSON(object);
  // Kinds of the built-in scheme carry the defaults the API server fills in.
  if (!engine::scheme::IsKnownKind(vuvedu::kube::GroupVersionKindOf(object))) return text;
  if (!engine::scheme::Decode(object)) {
    return errors::Fail("error unmarshaling merged bytes into object: not a valid {}",
                        jsonread::String(object, "kind"));
  }
  auto defaulted = PatchDefaultValues(text, object);
  if (!defaulted) return errors::Fail(errors::Wrap(defaulted.error(), "error applying defaults"));
  return defaulted;
}

}  // namespace

// Both sides are typed with the schema of the config's kind, and the first step that fails ends
// the diff with an error naming that step.
errors::Result<DiffResult> StructuredMergeDiff(const std::optional<json>& config,
                                               const std::optional<json>& live,
                                               const kube::GVKParser* parser,
                                               const std::string& manager) {
  if (!config || !live) return HandleResourceCreateOrDeleteDiff(config, live);
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(*config);
  smd::typed::ParseableType type = kube::ResolveParseableType(gvk, parser);
  if (!type.IsValid()) {
    return errors::Fail("unable to resolve parseableType for GroupVersionKind: {}", gvk.String());
  }
  auto typed_live = type.FromUnstructured(*live);
  if (!typed_live) {
    return errors::Fail(
        errors::Wrap(typed_live.error(), "error building typed value from live resource"));
  }
  auto typed_config = type.FromUnstructured(*config);
  if (!typed_config) {
    return errors::Fail(
        errors::Wrap(typed_config.error(), "error building typed value from config resource"));
  }
  auto merged = Apply(*typed_config, *typed_live, *config, parser, manager);
  if (!merged) return errors::Fail(errors::Wrap(merged.error(), "error calculating diff"));
  // No object from the updater means that the apply changes nothing. Live's text then serves as
  // both sides, without defaults or removal of the annotation, and the result is not modified.
  if (!*merged) {
    std::string text = WriteJSON(*live);
    return DiffResult{false, text, text};
  }
  auto predicted = NormalizeTypedValue(**merged);
  if (!predicted) {
    return errors::Fail(
        errors::Wrap(predicted.error(), "error applying default values in predicted live"));
  }
  // Live goes through the same normalisation as the prediction; otherwise a default filled in on
  // one side would show as a change.
  auto normalized_live = NormalizeTypedValue(*typed_live);
  if (!normalized_live) {
    return errors::Fail(
        errors::Wrap(normalized_live.error(), "error applying default values in live"));
  }
  return BuildDiffResult(std::move(*predicted), std::move(*normalized_live));
}

}  // namespace vuvedu::engine::diff

namespace vuvedu::engine::diff {

namespace {

// Strips bookkeeping that can differ between the dry-run answer and live even when the content is
// equal. Missing keys are fine, and an object without a metadata map is left alone.
void RemoveServerFields(json& object) {
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return;
  md->erase("managedFields");
  md->erase("resourceVersion");
  if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) {
    ann->erase(kLastApplied);
  }
}

// Live is taken by value because it is normalised in place, while the config is sent to the dry
// runner exactly as given.
errors::Result<DiffResult> ServerSideDiffBoth(const json& config, json live,
                                              const std::vector<Option>& option_list) {
  Options options = ApplyOptions(option_list);
  if (!options.server_side_dry_runner) return errors::Fail("serverSideDryRunner is null");
  const std::string kind = jsonread::String(config, "kind");
  const std::string name = vuvedu::kube::NameOf(config);
  auto answer = options.server_side_dry_runner->Run(context::Background(), config, options.manager);
  if (!answer) {
    return errors::Fail(errors::Wrap(
        answer.error(), "error running server side apply in dryrun mode for resource {}/{}", kind,
        name));
  }
  auto predicted = JSONStrToUnstructured(*answer);
  if (!predicted) {
    return errors::Fail(errors::Wrap(
        predicted.error(), "error converting json string to unstructured for resource {}/{}", kind,
        name));
  }
  // Has to come before RemoveServerFields, which erases the managedFields that record who owns
  // which field.
  if (options.ignore_mutation_webhook) {
    auto trimmed =
        RemoveWebhookMutation(*predicted, live, options.gvk_parser.get(), options.manager);
    if (!trimmed) {
      return errors::Fail(errors::Wrap(
          trimmed.error(), "error removing non config mutations for resource {}/{}", kind, name));
    }
    predicted = std::move(trimmed);
  }
  // Only the prediction is rewritten to canonical form, for example a cpu limit of "1000m" to "1"
  // in a Pod. Objects that cannot be converted come back unchanged.
  json predicted_live = Remarshal(*predicted, options);
  // Both sides get the same option list, so an ignore rule applies to each equally. The server
  // fields are removed afterwards, so a custom normaliser runs before that removal.
  Normalize(&predicted_live, option_list);
  RemoveServerFields(predicted_live);
  Normalize(&live, option_list);
  RemoveServerFields(live);
  std::optional<json> left = std::move(predicted_live);
  std::optional<json> right = std::move(live);
  // Only the core group, whose name is empty, has the built-in Secret; a custom kind called Secret
  // in another group is not masked.
  if (vuvedu::kube::GroupVersionKindOf(config).group.empty() && kind == "Secret") {
    // Masking comes after Normalize, which has folded stringData into data by then. Equal values
    // get equal masks and different values different ones, so the comparison below still finds a
    // changed key.
    auto masked = HideSecretData(left, right, {});
    if (!masked) {
      return errors::Fail(
          errors::Wrap(masked.error(), "error hiding secret data for resource {}/{}", kind, name));
    }
    left = std::move(masked->first);
    right = std::move(masked->second);
  }
  return BuildDiffResult(WriteJSON(*left), WriteJSON(*right));
}

}  // namespace

// The dry runner is needed only when both sides are present, so a create or delete works without
// one. With both sides absent the error from the shared helper is returned, wrapped.
errors::Result<DiffResult> ServerSideDiff(const std::optional<json>& config,
                                          const std::optional<json>& live,
                                          const std::vector<Option>& options) {
  if (config && live) {
    auto result = ServerSideDiffBoth(*config, *live, options);
    if (!result) return errors::Fail(errors::Wrap(result.error(), "serverSideDiff error"));
    return result;
  }
  auto result = HandleResourceCreateOrDeleteDiff(config, live);
  if (!result) {
    return errors::Fail(
        errors::Wrap(result.error(), "error handling resource creation or deletion"));
  }
  return result;
}

}  // namespace vuvedu::engine::diff
