// Drops from a live object and its desired (config) object the fields that trusted field
// managers own on the live object and whose values differ, so that changes made by those
// managers (an autoscaler's replica count, a controller's defaults) are not reported.
//
//   auto pair = managedfields::Normalize(&live, &config, {"kube-controller-manager"}, type);
//   if (!pair) return Fail(pair.error());
//   auto [normalized_live, normalized_config] = std::move(*pair);
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/smd/typed/typed.h"
#include "util/errors/errors.h"

namespace vuvedu::vorn::managedfields {

// Copies of live and config, normalised. With no managers or a null object: two nulls. When the
// objects cannot be read as typed values of `type` (an invalid type means the schema-less
// deduced type) the problem is logged at debug level and unchanged copies come back. Fails
// with "error normalizing manager <name>: ..." when a trusted entry's field set cannot be read.
// An entry without a field set owns nothing.
errors::Result<std::pair<std::optional<nlohmann::json>, std::optional<nlohmann::json>>> Normalize(
    const nlohmann::json* live, const nlohmann::json* config,
    const std::vector<std::string>& trusted_managers, const smd::typed::ParseableType& type);

}  // namespace vuvedu::vorn::managedfields
