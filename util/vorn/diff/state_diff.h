// The state diff of an application: its desired (target) objects against the live objects of
// the cluster, after aligning tracking marks, dropping fields of trusted managers and ignored
// differences, and canonicalising known-type fields.
//
//   auto config = diff::NewDiffConfigBuilder().WithDiffSettings(rules, overrides, false, {})
//                     .WithNoCache().Build();
//   auto result = diff::StateDiffs(lives, targets, **config);   // lists pair by index
//   if (result && result->modified) ...
//
// With a cache configured, results stored for the application's last comparison are reused
// for each resource whose live resource version has not changed (a resource without a live
// object: when the stored entry has an empty version); only the other pairs are normalised
// and diffed. The caller's objects are never changed.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "engine/pkg/diff/diff.h"
#include "util/errors/errors.h"
#include "util/vorn/diff/diff_config.h"

namespace vuvedu::vorn::diff {

// Normalised copies, pair i in both lists; an absent side stays absent.
struct NormalizationResult {
  std::vector<std::optional<nlohmann::json>> lives;
  std::vector<std::optional<nlohmann::json>> targets;
};

// Diffs targets[i] against lives[i]. Lists of different lengths fail with "left and right
// arrays have mismatched lengths". Errors: "failed to perform pre-diff normalization: ...",
// "failed to create diff normalizer: ...", "failed to calculate diff from cache: ...",
// "failed to calculate diff: ...".
errors::Result<engine::diff::DiffResultList> StateDiffs(
    const std::vector<std::optional<nlohmann::json>>& lives,
    const std::vector<std::optional<nlohmann::json>>& configs, const DiffConfig& config);

// One pair (either side may be absent).
errors::Result<engine::diff::DiffResult> StateDiff(const std::optional<nlohmann::json>& live,
                                                   const std::optional<nlohmann::json>& config,
                                                   const DiffConfig& config_settings);

// The pairs normalised as StateDiffs would compare them, without diffing: the pre-diff steps,
// then the ignore and known-type normalisers on every present object.
errors::Result<NormalizationResult> Normalize(
    const std::vector<std::optional<nlohmann::json>>& lives,
    const std::vector<std::optional<nlohmann::json>>& configs, const DiffConfig* config);

}  // namespace vuvedu::vorn::diff
