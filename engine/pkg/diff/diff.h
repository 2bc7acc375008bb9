// Compares a desired object (the config, as its manifests describe it) with the matching live
// object of the cluster and predicts the live object after a client-side apply of the config.
//
//   auto result = diff::Diff(config, live);   // either side may be std::nullopt
//   if (!result) return Fail(result.error());
//   if (result->modified) Show(result->normalized_live, result->predicted_live);
//
// The prediction applies to live the patch that a client-side apply would send: a three-way
// JSON merge patch between the object as last applied (the live object's last-applied
// annotation, or the config itself), the config and the live object pruned to the fields the
// last-applied object has. Fields that only live has (those the API server fills in, even
// inside lists) therefore remain and are no difference. Every kind takes this path: there is no
// strategic merge patch, no defaulting, no normalisation and no structured-merge or server-side
// diff here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

// One compared pair. Both texts are compact JSON with object keys in ascending byte order and
// '<', '>' and '&' in strings written as \u003c, \u003e and \u0026, so that equal objects give
// equal bytes.
struct DiffResult {
  // The two texts differ.
  bool modified = false;
  // The live object as compared; "null" when there is no live object.
  std::string normalized_live;
  // The live object as it would be after applying the config; "null" when there is no config.
  std::string predicted_live;
};

struct DiffResultList {
  // In the order of the input pairs.
  std::vector<DiffResult> diffs;
  // Any entry is modified.
  bool modified = false;
};

// Compares config and live (each may be absent; both absent fails with "both live and config are
// null objects"). With both present and live carrying a last-applied annotation, the three-way
// diff against that object; when the annotation cannot be read or the three-way diff fails, the
// two-way diff. With one side absent: live only is not modified (predicted "null"), config only
// is (normalized live "null"). Present objects must be JSON objects. The arguments are not
// changed.
errors::Result<DiffResult> Diff(const std::optional<nlohmann::json>& config,
                                const std::optional<nlohmann::json>& live);

// Diff of configs[i] and lives[i] for each position, in order. Lists of different lengths fail
// with "left and right arrays have mismatched lengths"; the first failing pair ends the call
// with its error.
errors::Result<DiffResultList> DiffArray(const std::vector<std::optional<nlohmann::json>>& configs,
                                         const std::vector<std::optional<nlohmann::json>>& lives);

// The three-way diff with the config as its own last-applied object: fields that only live has
// stay in the predicted live. With a side absent, as Diff.
errors::Result<DiffResult> TwoWayDiff(const std::optional<nlohmann::json>& config,
                                      const std::optional<nlohmann::json>& live);

// Applies to live the three-way JSON merge patch of `last_applied`, `config` and live pruned to
// `last_applied`'s fields (see merge_patch.h), after dropping metadata.namespace (and empty
// metadata.annotations) from `last_applied` and `config`. Fails when an argument is not a JSON
// object.
errors::Result<DiffResult> ThreeWayDiff(const nlohmann::json& last_applied,
                                        const nlohmann::json& config, const nlohmann::json& live);

}  // namespace vuvedu::engine::diff
