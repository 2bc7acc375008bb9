#include "engine/pkg/diff/diff.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/diff/merge_patch.h"
#include "engine/pkg/diff/remove_fields.h"
#include "engine/pkg/diff/result.h"
#include "pkg/codec/codec.h"

namespace vuvedu::engine::diff {

namespace {

using nlohmann::json;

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

}  // namespace

errors::Result<DiffResult> ThreeWayDiff(const json& last_applied, const json& config,
                                        const json& live) {
  if (!last_applied.is_object() || !config.is_object() || !live.is_object()) {
    return errors::Fail("failed to construct thre way merge patch: objects must be JSON objects");
  }
  json original = RemoveNamespaceAnnotation(last_applied);
  json modified = RemoveNamespaceAnnotation(config);
  json patch = CreateThreeWayJSONMergePatch(original, modified, RemoveMapFields(original, live));
  json predicted = live;
  predicted.merge_patch(patch);
  return BuildDiffResult(WriteJSON(predicted), WriteJSON(live));
}

errors::Result<DiffResult> TwoWayDiff(const std::optional<json>& config,
                                      const std::optional<json>& live) {
  if (config && live) return ThreeWayDiff(*config, *config, *live);
  return HandleResourceCreateOrDeleteDiff(config, live);
}

errors::Result<DiffResult> Diff(const std::optional<json>& config,
                                const std::optional<json>& live) {
  // An unreadable last-applied annotation, or a failed three-way diff, leaves the two-way diff.
  if (config && live) {
    auto last_applied = GetLastAppliedConfigAnnotation(live);
    if (last_applied && *last_applied) {
      auto result = ThreeWayDiff(**last_applied, *config, *live);
      if (result) return result;
    }
  }
  return TwoWayDiff(config, live);
}

errors::Result<DiffResultList> DiffArray(const std::vector<std::optional<json>>& configs,
                                         const std::vector<std::optional<json>>& lives) {
  if (configs.size() != lives.size()) {
    return errors::Fail("left and right arrays have mismatched lengths");
  }
  DiffResultList out;
  out.diffs.reserve(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    auto result = Diff(configs[i], lives[i]);
    if (!result) return std::unexpected(result.error());
    out.modified = out.modified || result->modified;
    out.diffs.push_back(std::move(*result));
  }
  return out;
}

}  // namespace vuvedu::engine::diff
