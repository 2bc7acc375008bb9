// The pieces every way of diffing shares: the compared JSON text and the result of a pair of
// which one side is absent.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/diff/diff.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

// Compact, keys sorted, with Go's HTML escaping of '<', '>' and '&'.
std::string WriteJSON(const nlohmann::json& value);

// The name Go gives the type of a decoded JSON value ("map[string]interface {}", "string",
// ...), for messages about values of the wrong shape.
std::string_view GoTypeName(const nlohmann::json& value);

// A result that is modified exactly when the two texts differ.
DiffResult BuildDiffResult(std::string predicted, std::string live);

// Live only: not modified, predicted "null". Config only: modified, live "null". Both absent or
// both present: an error.
errors::Result<DiffResult> HandleResourceCreateOrDeleteDiff(
    const std::optional<nlohmann::json>& config, const std::optional<nlohmann::json>& live);

}  // namespace vuvedu::engine::diff
