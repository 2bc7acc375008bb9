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
#include <vector>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/diff/options.h"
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

// The server-side diff: the config is sent as a server-side apply in dry-run mode through
// `options`' dry runner ("serverSideDryRunner is null" without one) and the answer, normalised,
// is the predicted live. With ignore_mutation_webhook (the default) the answer first loses what
// other managers (mutating webhooks) set. Secrets are masked on both sides; neither side keeps
// managedFields, resourceVersion or the last-applied annotation. With a side absent, the
// create/delete result.
errors::Result<DiffResult> ServerSideDiff(const std::optional<nlohmann::json>& config,
                                          const std::optional<nlohmann::json>& live,
                                          const std::vector<Option>& options);

}  // namespace vuvedu::engine::diff
