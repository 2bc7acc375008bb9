// Pairs desired objects with the live objects of a cluster.
//
//   auto rec = sync::Reconcile(targets, live_by_key, "default", provider);
//   // rec.target[i] and rec.live[i] describe one resource (null where a side is absent)
#pragma once
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/pkg/sync/sync_context.h"
#include "engine/pkg/utils/kube/kube.h"

namespace vuvedu::engine::sync {

// Hooks and ignored objects are taken out of the targets; each remaining target is paired with
// its live object (taken out of `live`); the live objects left over follow with no target.
// Copies of one object listed under several keys (the same uid) are reduced first.
ReconciliationResult Reconcile(const std::vector<nlohmann::json>& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider);
// The same, taking the targets over instead of copying them.
ReconciliationResult Reconcile(std::vector<nlohmann::json>&& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider);

}  // namespace vuvedu::engine::sync
