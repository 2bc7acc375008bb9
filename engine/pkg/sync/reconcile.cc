#include "engine/pkg/sync/reconcile.h"

#include <nlohmann/json.hpp>
#include <set>

#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/ignore/ignore.h"
#include "platform/kube/object.h"

namespace vuvedu::engine::sync {
namespace {

void DedupLiveResources(const std::vector<nlohmann::json>& targets,
                        std::map<kube::ResourceKey, nlohmann::json>& live) {
  std::set<kube::ResourceKey> target_keys;
  for (const auto& t : targets) target_keys.insert(kube::GetResourceKey(t));
  std::map<std::string, std::vector<kube::ResourceKey>> by_uid;
  for (const auto& [key, obj] : live) {
    if (!obj.is_null()) by_uid[vuvedu::kube::UIDOf(obj)].push_back(key);
  }
  for (const auto& [_, keys] : by_uid) {
    size_t left = keys.size();
    for (const auto& key : keys) {
      if (left <= 1) break;
      if (!target_keys.contains(kube::GetResourceKey(live[key]))) {
        live.erase(key);
        --left;
      }
    }
  }
}

}  // namespace

ReconciliationResult Reconcile(const std::vector<nlohmann::json>& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider) {
  return Reconcile(std::vector<nlohmann::json>(targets), live, ns, provider);
}

ReconciliationResult Reconcile(std::vector<nlohmann::json>&& targets,
                               std::map<kube::ResourceKey, nlohmann::json>& live,
                               const std::string& ns, const kube::ResourceInfoProvider& provider) {
  ReconciliationResult result;
  std::vector<nlohmann::json> plain;
  for (auto& t : targets) {
    if (t.is_null() || ignore::Ignore(t)) continue;
    (hook::IsHook(t) ? result.hooks : plain).push_back(std::move(t));
  }
  DedupLiveResources(plain, live);
  result.target.reserve(plain.size());
  result.live.reserve(plain.size());
  for (auto& t : plain) {
    kube::ResourceKey key = kube::GetResourceKey(t);
    std::string target_ns = key.namespace_.empty() ? ns : key.namespace_;
    auto namespaced = provider.IsNamespaced({key.group, key.kind});
    std::vector<kube::ResourceKey> candidates;
    if (!namespaced || *namespaced) {
      candidates.push_back(kube::NewResourceKey(key.group, key.kind, target_ns, key.name));
    }
    if (!namespaced || !*namespaced) {
      candidates.push_back(kube::NewResourceKey(key.group, key.kind, "", key.name));
    }
    nlohmann::json found;
    for (const auto& k : candidates) {
      if (auto it = live.find(k); it != live.end()) {
        found = std::move(it->second);
        live.erase(it);
        break;
      }
    }
    result.target.push_back(std::move(t));
    result.live.push_back(std::move(found));
  }
  for (const auto& [_, obj] : live) {
    if (obj.is_null()) continue;
    result.target.push_back(nullptr);
    result.live.push_back(obj);
  }
  return result;
}

}  // namespace vuvedu::engine::sync
