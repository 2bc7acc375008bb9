// Taking back, from the answer of a server-side apply dry run, what other managers (mutating
// webhooks, defaulting) changed, so that a server-side diff shows only what the manager's apply
// changes.
//
//   auto predicted = diff::RemoveWebhookMutation(dry_run_answer, live, parser.get(), "vuvedu");
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/pkg/utils/kube/gvk_parser.h"
#include "platform/smd/fieldpath/set.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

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
