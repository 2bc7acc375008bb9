// Resource overrides are keyed by "group/kind", by the kind alone for the core group, or "*/*".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/errors/errors.h"

namespace vuvedu::vorn::normalizers {

// {group, kind} of an override key: "apps/Deployment" -> {"apps", "Deployment"}, "ConfigMap" ->
// {"", "ConfigMap"}. More than one "/" fails with "override key must be <group>/<kind> or
// <kind>, got: '<key>' ".
errors::Result<std::pair<std::string, std::string>> GetGroupKindForOverrideKey(
    std::string_view key);

// GetGroupKindForOverrideKey, with a failure logged as a warning and {"", ""} used instead.
std::pair<std::string, std::string> GroupKindForOverrideKeyOrEmpty(std::string_view key);

}  // namespace vuvedu::vorn::normalizers
