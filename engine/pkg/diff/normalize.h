// Bringing config and live objects into one canonical form before they are compared, and
// masking a Secret's content before it leaves the engine.
//
//   diff::Normalize(object, {diff::IgnoreAggregatedRoles(true)});
//   auto [target, live] = *diff::HideSecretData(target, live, {});
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/diff/options.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

// Drops metadata.creationTimestamp, runs the built-in step of the kind (Secret: NormalizeSecret;
// Role/ClusterRole: empty or aggregated rules; Endpoints: port protocols and subset order),
// then the custom normaliser unless skip_full_normalize. Never fails: problems are logged.
void Normalize(nlohmann::json* object, const std::vector<Option>& options = {});

// The custom normaliser of `options` over many objects in one call (Normalizer::NormalizeAll),
// each failure logged as Normalize logs it. Normalize with WithSkipFullNormalize(true) and then
// this gives every object what Normalize alone gives it.
void NormalizeCustom(const std::vector<nlohmann::json*>& objects, const Options& options);

// Secrets only: folds stringData into data (base64) and writes empty data values as "".
void NormalizeSecret(nlohmann::json* object, const std::vector<Option>& options = {});

// A copy written the way the typed API writes it (quantities, int-or-string, times, number
// forms), keeping only the fields the object has. Kinds the scheme does not know, and objects
// that do not decode strictly, come back re-read but unchanged in content.
nlohmann::json Remarshal(const nlohmann::json& object, const Options& options);

// Remarshal on `object` itself.
void RemarshalInPlace(nlohmann::json& object, const Options& options);

// Masked copies of target and live: every `data` value (and each listed annotation) replaced
// by a run of "+" that is equal across target, live and live's last-applied object exactly
// where the values are equal. The live copy's last-applied annotation is rewritten masked.
// `hide_annotations`: the annotation keys to mask (only the keys count).
errors::Result<std::pair<std::optional<nlohmann::json>, std::optional<nlohmann::json>>>
HideSecretData(const std::optional<nlohmann::json>& target,
               const std::optional<nlohmann::json>& live,
               const std::map<std::string, bool>& hide_annotations);

}  // namespace vuvedu::engine::diff
