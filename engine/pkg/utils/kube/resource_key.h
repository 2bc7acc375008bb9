// The identity of a cluster resource: group, kind, namespace and name.
//
//   auto key = kube::NewResourceKey("apps", "Deployment", "default", "web");
//   key.String();   // "apps/Deployment/default/web"
//   auto key2 = kube::GetResourceKey(object);   // from an unstructured object
//   std::unordered_map<kube::ResourceKey, Live, kube::ResourceKeyHash> live;
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vuvedu::engine::kube {

struct ResourceKey {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;

  // group "/" kind "/" namespace "/" name.
  std::string String() const { return group + "/" + kind + "/" + namespace_ + "/" + name; }
  bool operator==(const ResourceKey&) const = default;
  auto operator<=>(const ResourceKey&) const = default;
};

// Hashes a key, for hash maps keyed by ResourceKey.
struct ResourceKeyHash {
  size_t operator()(const ResourceKey& k) const;
};

inline ResourceKey NewResourceKey(std::string_view group, std::string_view kind,
                                  std::string_view ns, std::string_view name) {
  return {std::string(group), std::string(kind), std::string(ns), std::string(name)};
}

// The key of an unstructured object: the group of its apiVersion ("apps/v1" -> "apps", "v1" ->
// ""), its kind, metadata.namespace and metadata.name. Missing parts are empty; never fails.
ResourceKey GetResourceKey(const nlohmann::json& object);

// True for a custom resource definition (apiextensions.k8s.io, kind
// CustomResourceDefinition).
bool IsCRD(const nlohmann::json& object);

}  // namespace vuvedu::engine::kube
