// The structured-merge diff: predicts the live object after a server-side apply of the config
// by running the apply updater locally on typed values, with the live object's managed fields.
//
//   auto result = diff::StructuredMergeDiff(config, live, parser.get(), "vuvedu-controller");
//
// Fields other managers own stay as live has them; fields this manager applied before and the
// config no longer has are gone from the prediction; conflicts are forced. Defaults are not
// applied to either side.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/utils/kube/gvk_parser.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

// With either side absent, the create/delete result; otherwise the prediction above. Errors:
// "unable to resolve parseableType for GroupVersionKind: %s", "error building typed value from
// live resource: ...", "... from config resource: ...", "error calculating diff: ...".
errors::Result<DiffResult> StructuredMergeDiff(const std::optional<nlohmann::json>& config,
                                               const std::optional<nlohmann::json>& live,
                                               const kube::GVKParser* parser,
                                               const std::string& manager);

}  // namespace vuvedu::engine::diff
