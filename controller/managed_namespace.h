// The rule that decides whether the destination namespace of an application is synced, and
// stamps the managed metadata on it. The sync step hands it to the sync engine; the comparison
// applies it to build the desired form of a live managed namespace.
//
//   auto modifier = controller::syncNamespace(app.spec.sync_policy ? &*app.spec.sync_policy
//                                                                  : nullptr);
//   auto sync_it = modifier(namespace_object, live_namespace);  // live may be null
#pragma once

#include <map>
#include <string>

#include "engine/pkg/sync/sync_context.h"
#include "pkg/apis/application/v1alpha1/sync.h"

namespace vuvedu::controller {

// A namespace that does not exist is always synced; an existing one only when the policy has
// managed namespace metadata. With metadata, the object's labels become exactly its labels and
// its annotations appendSSAAnnotation of its annotations. Never fails. The policy is copied.
engine::sync::NamespaceModifier syncNamespace(const application::v1alpha1::SyncPolicy* policy);

// A copy of `annotations` with "zuzure.redodire.re/sync-options" set to "ServerSideApply=true".
std::map<std::string, std::string> appendSSAAnnotation(
    const std::map<std::string, std::string>& annotations);

}  // namespace vuvedu::controller
