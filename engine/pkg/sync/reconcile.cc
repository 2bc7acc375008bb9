/*
 * Pairs desired objects with their live counterparts and lists the remaining live objects without
 * a target. Targets are first sorted into hooks, plain objects and dropped ones; the plain ones
 * steer the removal of live duplicates and are then looked up by key. A match is taken out of the
 * caller's map, so what remains after the loop is exactly the live-only part. The steps share that
 * map and depend on this order.
 */
#include "engine/pkg/sync/reconcile.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/ignore/ignore.h"
#include "platform/kube/object.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::sync {
namespace {

// Groups live objects by uid and drops copies that no target names. With one deployment listed
// under "apps" and "extensions" and a target in "apps", the "extensions" entry goes.
void DedupLiveResources(const std::vector<nlohmann::json>& targets,
                        std::map<kube::ResourceKey, nlohmann::json>& live) {
  // The uids point into the live objects, which stay in place until the last lookup.
  std::unordered_map<std::string_view, std::vector<kube::ResourceKey>> by_uid;
  by_uid.reserve(live.size());
  bool repeated = false;
  for (const auto& [key, obj] : live) {
    if (obj.is_null()) continue;
    auto& keys = by_uid[jsonread::StringView(obj, {"metadata", "uid"})];
    keys.push_back(key);
    repeated = repeated || keys.size() > 1;
  }
  // Usually every object is listed once: then nothing is reduced and the targets' keys are not
  // needed.
  if (!repeated) return;
  std::set<kube::ResourceKey> target_keys;
  for (const auto& t : targets) target_keys.insert(kube::GetResourceKey(t));
  std::vector<kube::ResourceKey> reduced;
  for (const auto& [_, keys] : by_uid) {
    size_t left = keys.size();
    for (const auto& key : keys) {
      // Keeps one copy of a uid even when no target names any of them.
      if (left <= 1) break;
      if (!target_keys.contains(kube::GetResourceKey(live[key]))) {
        reduced.push_back(key);
        --left;
      }
    }
  }
  for (const auto& key : reduced) live.erase(key);
}

}  // namespace

ReconciliationResult Reconcile(const std::vector<nlohmann::json>& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider) {
  // The temporary copy binds to the rvalue overload, so this call does not recurse.
  return Reconcile(std::vector<nlohmann::json>(targets), live, ns, provider);
}

ReconciliationResult Reconcile(std::vector<nlohmann::json>&& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider) {
  ReconciliationResult result;
  std::vector<nlohmann::json> plain;
  for (auto& t : targets) {
    // Ignored objects are hooks as well, so this check must precede the split or they would land
    // in result.hooks.
    if (t.is_null() || ignore::Ignore(t)) continue;
    (hook::IsHook(t) ? result.hooks : plain).push_back(std::move(t));
  }
  // Must run before pairing: otherwise a target would take one copy and its twin would be left
  // over as a live object without a target.
  DedupLiveResources(plain, live);
  result.target.reserve(plain.size());
  result.live.reserve(plain.size());
  for (auto& t : plain) {
    kube::ResourceKey key = kube::GetResourceKey(t);
    auto namespaced = provider.IsNamespaced({key.group, key.kind});
    // The key in the target's namespace (or the default one) first, then without a namespace.
    const bool cluster_scoped = namespaced && !*namespaced;
    // When the scope lookup fails, both flags leave both keys open: the namespaced one first, then
    // the one without a namespace.
    const bool may_be_cluster_scoped = !namespaced || !*namespaced;
    std::string own_ns = std::move(key.namespace_);
    nlohmann::json found;
    auto take = [&](std::string ns_of_key) {
      key.namespace_ = std::move(ns_of_key);
      auto it = live.find(key);
      if (it == live.end()) return false;
      found = std::move(it->second);
      live.erase(it);
      return true;
    };
    // A ClusterRole target carrying namespace "x" skips the first lookup and is sought only
    // without a namespace. If no lookup hits, found stays null.
    if (cluster_scoped || !take(own_ns.empty() ? ns : std::move(own_ns))) {
      if (may_be_cluster_scoped) take(std::string());
    }
    result.target.push_back(std::move(t));
    result.live.push_back(std::move(found));
  }
  for (const auto& [_, obj] : live) {
    if (obj.is_null()) continue;
    // The null target keeps both vectors the same length, so one index still describes one
    // resource.
    result.target.push_back(nullptr);
    result.live.push_back(obj);
  }
  return result;
}

}  // namespace vuvedu::engine::sync
