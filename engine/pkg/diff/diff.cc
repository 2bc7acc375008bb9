#include "engine/pkg/diff/diff.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/diff/remove_fields.h"
#include "engine/pkg/diff/result.h"
#include "engine/pkg/diff/structured_merge.h"
#include "engine/pkg/sync/resource/resource.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/jsonmergepatch/jsonmergepatch.h"
#include "platform/kube/object.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "util/log/log.h"

namespace vuvedu::engine::diff {

namespace {

using nlohmann::json;

constexpr std::string_view kSyncOptionsAnnotation = "zuzure.redodire.re/sync-options";

// A copy without metadata.namespace, and without metadata.annotations when that is null or
// empty, so that neither counts as a change.
json RemoveNamespaceAnnotation(json object) {
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return object;
  md->erase("namespace");
  if (auto ann = md->find("annotations");
      ann != md->end() && (ann->is_null() || (ann->is_object() && ann->empty()))) {
    md->erase(ann);
  }
  return object;
}

// For StatefulSets: live's volume claim templates pruned to the fields of the last-applied
// templates at the same positions, so that what the cluster adds to them is no difference.
json StatefulSetWorkaround(const json& last_applied, const json& live) {
  const json* original = nullptr;
  const json* current = nullptr;
  if (auto s = last_applied.find("spec"); s != last_applied.end() && s->is_object()) {
    if (auto v = s->find("volumeClaimTemplates"); v != s->end() && v->is_array()) original = &*v;
  }
  if (auto s = live.find("spec"); s != live.end() && s->is_object()) {
    if (auto v = s->find("volumeClaimTemplates"); v != s->end() && v->is_array()) current = &*v;
  }
  if (!original || !current) return live;
  json out = live;
  out["spec"]["volumeClaimTemplates"] = RemoveListFields(*original, *current);
  return out;
}

// The JSON of `object` with the defaults the API server fills in. Defaults only add fields,
// so setting them directly gives what the strategic merge patch of defaults would.
std::string WithDefaults(json object) {
  scheme::SetDefaults(object);
  return WriteJSON(object);
}

}  // namespace

errors::Result<std::pair<std::string, bool>> CreateTwoWayMergePatch(const json& original,
                                                                    const json& modified,
                                                                    const json& kind) {
  auto meta = scheme::PatchMetaFor(vuvedu::kube::GroupVersionKindOf(kind));
  auto patch = strategicpatch::CreateTwoWayMergePatch(original, modified,
                                                      meta ? *meta : strategicpatch::PatchMeta());
  if (!patch)
    return errors::Fail(errors::Wrap(patch.error(), "failed to create two way merge patch"));
  std::string text = WriteJSON(*patch);
  bool changes = text != "{}";
  return std::pair{std::move(text), changes};
}

errors::Result<std::string> GenerateSchemeDefaultPatch(const json& object) {
  json defaulted = object;
  scheme::SetDefaults(defaulted);
  auto patch = CreateTwoWayMergePatch(object, defaulted, object);
  if (!patch) return std::unexpected(patch.error());
  return std::move(patch->first);
}

errors::Result<std::string> PatchDefaultValues(std::string_view text, const json& object) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return errors::Fail("error unmarshaling patched bytes: invalid JSON");
  }
  auto meta = scheme::PatchMetaFor(vuvedu::kube::GroupVersionKindOf(object));
  if (!meta) return std::string(text);
  auto patch = GenerateSchemeDefaultPatch(object);
  if (!patch)
    return errors::Fail(errors::Wrap(patch.error(), "error generating patch for default values"));
  auto applied = strategicpatch::StrategicMergePatch(parsed, json::parse(*patch), *meta);
  if (!applied) {
    return errors::Fail(errors::Wrap(applied.error(), "error applying patch for default values"));
  }
  return WriteJSON(*applied);
}

errors::Result<DiffResult> ThreeWayDiff(const json& last_applied, const json& config,
                                        const json& live) {
  if (!last_applied.is_object() || !config.is_object() || !live.is_object()) {
    return errors::Fail("failed to construct thre way merge patch: objects must be JSON objects");
  }
  json modified = RemoveNamespaceAnnotation(config);
  // A two-way diff passes the config as both: one copy serves.
  std::optional<json> original_copy;
  if (&last_applied != &config) original_copy = RemoveNamespaceAnnotation(last_applied);
  const json& original = original_copy ? *original_copy : modified;
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(original);
  auto meta = scheme::PatchMetaFor(gvk);
  if (!meta) {
    json patch = jsonmergepatch::CreateThreeWayJSONMergePatch(original, modified,
                                                              RemoveMapFields(original, live));
    return BuildDiffResult(WriteJSON(jsonmergepatch::MergePatch(live, patch)), WriteJSON(live));
  }
  const bool stateful_set =
      (gvk.group == "apps" || gvk.group == "extensions") && gvk.kind == "StatefulSet";
  const json pruned = stateful_set ? StatefulSetWorkaround(original, live) : json();
  auto patch = strategicpatch::CreateThreeWayMergePatch(original, modified,
                                                        stateful_set ? pruned : live, *meta,
                                                        /*overwrite=*/true);
  if (!patch) {
    return errors::Fail(errors::Wrap(patch.error(), "failed to construct thre way merge patch"));
  }
  auto predicted = strategicpatch::StrategicMergePatch(live, *patch, *meta);
  if (!predicted) {
    return errors::Fail(
        errors::Wrap(predicted.error(), "failed to construct strategic merge patch"));
  }
  // Both sides get the defaults the API server fills in, so that leaving them out of the
  // config is no difference. A side that does not decode into the kind goes without.
  std::string predicted_text = scheme::CheckDecodes(*predicted)
                                   ? WithDefaults(std::move(*predicted))
                                   : WriteJSON(*predicted);
  std::string live_text = scheme::CheckDecodes(live) ? WithDefaults(live) : WriteJSON(live);
  return BuildDiffResult(std::move(predicted_text), std::move(live_text));
}

errors::Result<DiffResult> TwoWayDiff(const std::optional<json>& config,
                                      const std::optional<json>& live) {
  if (config && live) return ThreeWayDiff(*config, *config, *live);
  return HandleResourceCreateOrDeleteDiff(config, live);
}

namespace {

// One pair on its way through Diff.
struct PreparedPair {
  std::optional<json> config;
  std::optional<json> live;
  // Live's last-applied object, normalised, when the three-way diff is to use it.
  std::optional<json> last_applied;
  // Why live's last-applied annotation could not be read.
  std::optional<errors::Error> last_applied_error;
};

bool UsesStructuredMergeDiff(const Options& options, const std::optional<json>& config) {
  return options.structured_merge_diff ||
         (config && sync::resource::HasAnnotationOption(*config, kSyncOptionsAnnotation,
                                                        "ServerSideApply=true"));
}

// Diff's normalisation of every pair, with the custom normaliser run once over all objects of a
// round rather than object by object. First config and live: remarshalled, given their built-in
// normalisation, then the custom one (which a server-side diff runs itself, later). Then the
// last-applied objects that three-way diffs will use, read from the normalised live objects and
// normalised in full without being remarshalled.
void PreparePairs(std::vector<PreparedPair>& pairs, const Options& options,
                  const std::vector<Option>& option_list) {
  std::vector<Option> builtin = option_list;
  builtin.push_back(WithSkipFullNormalize(true));
  const bool custom = !options.skip_full_normalize;
  std::vector<json*> round;
  for (auto& p : pairs) {
    for (auto* side : {&p.config, &p.live}) {
      if (!*side) continue;
      RemarshalInPlace(**side, options);
      Normalize(&**side, builtin);
      round.push_back(&**side);
    }
  }
  if (options.server_side_diff) return;
  if (custom) NormalizeCustom(round, options);
  round.clear();
  for (auto& p : pairs) {
    if (UsesStructuredMergeDiff(options, p.config)) continue;
    auto last_applied = GetLastAppliedConfigAnnotation(p.live);
    if (!last_applied) {
      p.last_applied_error = last_applied.error();
      continue;
    }
    if (!*last_applied || !p.config) continue;
    p.last_applied = std::move(**last_applied);
    Normalize(&*p.last_applied, builtin);
    round.push_back(&*p.last_applied);
  }
  if (custom) NormalizeCustom(round, options);
}

errors::Result<DiffResult> ComparePrepared(PreparedPair& p, const Options& options,
                                           const std::vector<Option>& option_list) {
  if (options.server_side_diff) {
    auto result = ServerSideDiff(p.config, p.live, option_list);
    if (!result)
      return errors::Fail(errors::Wrap(result.error(), "error calculating server side diff"));
    return result;
  }
  if (UsesStructuredMergeDiff(options, p.config)) {
    auto result = StructuredMergeDiff(p.config, p.live, options.gvk_parser.get(), options.manager);
    if (!result) {
      return errors::Fail(errors::Wrap(result.error(), "error calculating structured merge diff"));
    }
    return result;
  }
  // An unreadable last-applied annotation, or a failed three-way diff, leaves the two-way diff.
  log::Logger& logger = options.log ? *options.log : log::Default();
  if (p.last_applied_error) {
    logger.Log(log::Level::kDebug, fmt::format("Failed to get last applied configuration: {}",
                                               p.last_applied_error->message()));
  } else if (p.last_applied && p.config) {
    auto result = ThreeWayDiff(*p.last_applied, *p.config, *p.live);
    if (result) return result;
    logger.Log(log::Level::kDebug,
               fmt::format("three-way diff calculation failed: {}. Falling back to two-way diff",
                           result.error().message()));
  }
  return TwoWayDiff(p.config, p.live);
}

}  // namespace

errors::Result<DiffResult> Diff(const std::optional<json>& config, const std::optional<json>& live,
                                const std::vector<Option>& option_list) {
  return Diff(std::optional<json>(config), std::optional<json>(live), option_list);
}

errors::Result<DiffResult> Diff(std::optional<json>&& config, std::optional<json>&& live,
                                const std::vector<Option>& option_list) {
  Options options = ApplyOptions(option_list);
  std::vector<PreparedPair> pairs(1);
  pairs[0].config = std::move(config);
  pairs[0].live = std::move(live);
  PreparePairs(pairs, options, option_list);
  return ComparePrepared(pairs[0], options, option_list);
}

namespace {

// DiffArray over lists copied or taken over, as `take` says.
template <typename List>
errors::Result<DiffResultList> DiffEach(List& configs, List& lives, bool take,
                                        const std::vector<Option>& option_list) {
  if (configs.size() != lives.size()) {
    return errors::Fail("left and right arrays have mismatched lengths");
  }
  Options options = ApplyOptions(option_list);
  std::vector<PreparedPair> pairs(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    if (take) {
      pairs[i].config = std::move(configs[i]);
      pairs[i].live = std::move(lives[i]);
    } else {
      pairs[i].config = configs[i];
      pairs[i].live = lives[i];
    }
  }
  PreparePairs(pairs, options, option_list);
  DiffResultList out;
  out.diffs.reserve(pairs.size());
  for (auto& pair : pairs) {
    auto result = ComparePrepared(pair, options, option_list);
    if (!result) return std::unexpected(result.error());
    out.modified = out.modified || result->modified;
    out.diffs.push_back(std::move(*result));
  }
  return out;
}

}  // namespace

errors::Result<DiffResultList> DiffArray(const std::vector<std::optional<json>>& configs,
                                         const std::vector<std::optional<json>>& lives,
                                         const std::vector<Option>& options) {
  return DiffEach(configs, lives, false, options);
}

errors::Result<DiffResultList> DiffArray(std::vector<std::optional<json>>&& configs,
                                         std::vector<std::optional<json>>&& lives,
                                         const std::vector<Option>& options) {
  return DiffEach(configs, lives, true, options);
}

}  // namespace vuvedu::engine::diff
