// Server-side apply in the fake API server: the applied object merged over the live one with
// field ownership, recorded in `metadata.managedFields` as the API server does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::fakekube {

// The object after `manager` applies `applied` to `live` (null when the object does not exist
// yet), with its managed fields; `now` is the RFC 3339 time written on the manager's entry.
// Fails with the conflict error (kube::IsConflict) when another manager owns a field the apply
// changes and `force` is off; errors of malformed objects otherwise.
errors::Result<nlohmann::json> ServerSideApply(const nlohmann::json& live,
                                               const nlohmann::json& applied,
                                               const std::string& manager, bool force,
                                               const std::string& now);

}  // namespace vuvedu::fakekube
