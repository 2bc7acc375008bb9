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
#include "platform/smd/fieldpath/set.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

// With either side absent, the create/delete result; otherwise the prediction above. Errors:
// "unable to resolve parseableType for GroupVersionKind: %s", "error building typed value from
// live resource: ...", "... from config resource: ...", "error calculating diff: ...".
errors::Result<DiffResult> StructuredMergeDiff(const std::optional<nlohmann::json>& config,
                                               const std::optional<nlohmann::json>& live,
                                               const kube::GVKParser* parser,
                                               const std::string& manager);

// The predicted live object of a server-side dry run, reduced to what the manager's apply
// changes: live, with the manager's own fields as predicted and without the fields the apply
// removes. Other managers' changes (mutating webhooks, defaults) are taken back, except the key
// fields of items keyed by several fields. Errors: "predictedLive for resource %s/%s must have
// the managedFields", "no managed fields found for manager: %s" and those of the steps.
errors::Result<nlohmann::json> RemoveWebhookMutation(const nlohmann::json& predicted_live,
                                                     const nlohmann::json& live,
                                                     const kube::GVKParser* parser,
                                                     const std::string& manager);

// True for a path ending in a field that names one of the key fields of an earlier list item
// keyed by more than one field (a port's "protocol" under [containerPort=80,protocol="TCP"]).
bool IsCompositeKeyField(const smd::fieldpath::Path& path);
// The set without its composite-key fields.
smd::fieldpath::Set FilterOutCompositeKeyFields(const smd::fieldpath::Set& set);

// Parses JSON text into an object ("unmarshal error: ...").
errors::Result<nlohmann::json> JSONStrToUnstructured(std::string_view text);

}  // namespace vuvedu::engine::diff
