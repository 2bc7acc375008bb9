// Compares a desired object (the config, as its manifests describe it) with the matching live
// object of the cluster and predicts the live object after applying the config.
//
//   auto result = diff::Diff(config, live, {diff::WithNormalizer(n)});   // either side may be
//   absent if (!result) return Fail(result.error()); if (result->modified)
//   Show(result->normalized_live, result->predicted_live);
//
// Both sides are first brought into one canonical form (normalize.h). Then one of four ways:
// the server-side diff (a dry-run apply on the cluster) or the structured-merge diff (the
// server-side apply run locally; also for configs with the sync option "ServerSideApply=true"),
// both in structured_merge.h; otherwise the three-way diff against the live object's
// last-applied annotation, or the two-way diff. These predict a client-side apply: the
// strategic merge patch for kinds of the built-in scheme (with the defaults the API server
// fills in on both sides), the three-way JSON merge patch for other kinds.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pkg/diff/options.h"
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
// null objects"). The arguments are not changed. With one side absent: live only is not
// modified (predicted "null"), config only is (normalized live "null").
errors::Result<DiffResult> Diff(const std::optional<nlohmann::json>& config,
                                const std::optional<nlohmann::json>& live,
                                const std::vector<Option>& options = {});

// Diff of configs[i] and lives[i] for each position, in order. Lists of different lengths fail
// with "left and right arrays have mismatched lengths"; the first failing pair ends the call
// with its error.
errors::Result<DiffResultList> DiffArray(const std::vector<std::optional<nlohmann::json>>& configs,
                                         const std::vector<std::optional<nlohmann::json>>& lives,
                                         const std::vector<Option>& options = {});

// Diff and DiffArray on objects the caller gives up, which saves copying them; what is left
// in the arguments afterwards is unspecified.
errors::Result<DiffResult> Diff(std::optional<nlohmann::json>&& config,
                                std::optional<nlohmann::json>&& live,
                                const std::vector<Option>& options = {});
errors::Result<DiffResultList> DiffArray(std::vector<std::optional<nlohmann::json>>&& configs,
                                         std::vector<std::optional<nlohmann::json>>&& lives,
                                         const std::vector<Option>& options = {});

// The three-way diff with the config as its own last-applied object: fields that only live has
// stay in the predicted live. With a side absent, as Diff.
errors::Result<DiffResult> TwoWayDiff(const std::optional<nlohmann::json>& config,
                                      const std::optional<nlohmann::json>& live);

// Applies to live the patch a client-side apply of `config` would send, given the object as
// last applied, after dropping metadata.namespace (and empty metadata.annotations) from
// `last_applied` and `config`. Built-in kinds: three-way strategic merge patch with overwrite,
// then the scheme's defaults on both sides; other kinds: three-way JSON merge patch against
// live pruned to `last_applied`'s fields. Fails when an argument is not a JSON object.
errors::Result<DiffResult> ThreeWayDiff(const nlohmann::json& last_applied,
                                        const nlohmann::json& config, const nlohmann::json& live);

// The strategic merge patch from `original` to `modified` with the patch metadata of `kind`'s
// object (an object with apiVersion and kind; JSON merge semantics for kinds the scheme does
// not know), and whether it changes anything (false exactly when it is "{}").
errors::Result<std::pair<std::string, bool>> CreateTwoWayMergePatch(const nlohmann::json& original,
                                                                    const nlohmann::json& modified,
                                                                    const nlohmann::json& kind);

// The strategic merge patch that adds to a built-in object the defaults the API server fills
// in ("{}" when none, or for kinds the scheme does not know).
errors::Result<std::string> GenerateSchemeDefaultPatch(const nlohmann::json& object);

// `json` (an object of the kind of `object`) with the scheme's defaults applied, re-written.
errors::Result<std::string> PatchDefaultValues(std::string_view json, const nlohmann::json& object);

}  // namespace vuvedu::engine::diff
