/*
 * Settles the namespace of desired objects by the scope of their kind and files them by resource
 * key, so that one object per key remains. DeduplicateTargetObjects works on its own copy of the
 * list and reports repeats as conditions; normalizeClusterScopeTracking edits the caller's list in
 * place and has the tracking rewritten where it removed a namespace. Both ask the provider through
 * IsClusterScoped and pass over null entries.
 */
#include "controller/target_objects.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/kube/object.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::controller {

using nlohmann::json;

namespace {

bool IsClusterScoped(const engine::kube::ResourceInfoProvider& provider, const json& obj) {
  auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
  return !engine::kube::IsNamespacedOrUnknown(provider, gvk.GK());
}

void ClearNamespace(json& obj) {
  if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) md->erase("namespace");
}

}  // namespace

DeduplicatedObjects DeduplicateTargetObjects(std::string_view ns, std::vector<json> objects,
                                             const engine::kube::ResourceInfoProvider& provider) {
  struct Filed {
    size_t last = 0;
    int count = 0;
  };
  std::map<engine::kube::ResourceKey, Filed> by_key;
  // std::map nodes do not move, so these pointers to its keys stay valid while later keys are
  // inserted.
  std::vector<const engine::kube::ResourceKey*> order;
  for (size_t i = 0; i < objects.size(); ++i) {
    json& obj = objects[i];
    if (obj.is_null()) continue;
    if (IsClusterScoped(provider, obj)) {
      ClearNamespace(obj);
    } else if (::vuvedu::kube::NamespaceOf(obj).empty()) {
      ::vuvedu::kube::MutableMetadata(obj)["namespace"] = std::string(ns);
    }
    // Taken only after the namespace is settled: with `ns` "app", a ConfigMap that has no
    // namespace and its copy in "app" share a key.
    engine::kube::ResourceKey key = engine::kube::GetResourceKey(obj);
    if (key.name.empty()) {
      if (const json* generate = ::vuvedu::kube::MetadataField(obj, "generateName");
          generate != nullptr && generate->is_string() &&
          !generate->get_ref<const std::string&>().empty()) {
        // Equal prefixes stay apart by position: "migrate-" at indexes 4 and 5 gives "migrate-4"
        // and "migrate-5". Only the key changes, not the object.
        key.name = generate->get<std::string>() + std::to_string(i);
      }
    }
    auto [it, inserted] = by_key.try_emplace(std::move(key));
    if (inserted) order.push_back(&it->first);
    it->second.last = i;
    ++it->second.count;
  }
  DeduplicatedObjects out;
  out.objects.reserve(order.size());
  for (const auto* key : order) {
    const Filed& filed = by_key.at(*key);
    if (filed.count > 1) {
      out.conditions.push_back(
          {.type = std::string(v1alpha1::kApplicationConditionRepeatedResourceWarning),
           .message = gofmt::Sprintf("Resource %s appeared %d times among application resources.",
                                     key->String(), filed.count),
           .last_transition_time = std::chrono::system_clock::now()});
    }
    // The place in the result comes from the key's first appearance, the content from its last.
    out.objects.push_back(std::move(objects[filed.last]));
  }
  return out;
}

errors::Status normalizeClusterScopeTracking(std::vector<json>& objects,
                                             const engine::kube::ResourceInfoProvider& provider,
                                             const TrackingWriter& set_tracking) {
  for (size_t i = objects.size(); i-- > 0;) {
    json& obj = objects[i];
    if (obj.is_null() || !IsClusterScoped(provider, obj)) continue;
    if (::vuvedu::kube::NamespaceOf(obj).empty()) continue;
    // Cleared before the writer runs, so that it sees the object without a namespace; if the
    // writer fails, this object has already lost it.
    ClearNamespace(obj);
    if (auto st = set_tracking(obj); !st) {
      return errors::Fail(errors::Wrap(
          st.error(), "failed to set app instance label on cluster-scoped resource {}/{}",
          ::vuvedu::kube::GroupVersionKindOf(obj).String(), ::vuvedu::kube::NameOf(obj)));
    }
  }
  return {};
}

}  // namespace vuvedu::controller
