// Names of API types and helpers over unstructured objects.
//
// Objects are plain `nlohmann::json` values in their wire form (`apiVersion`, `kind`,
// `metadata`, ...). The helpers read the common metadata without copying the object.
//
//   auto gvk = kube::GroupVersionKindOf(obj);        // {"apps", "v1", "Deployment"}
//   std::string ns = kube::NamespaceOf(obj);
#pragma once

#include <compare>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vuvedu::kube {

struct GroupVersion {
  std::string group;
  std::string version;
  auto operator<=>(const GroupVersion&) const = default;
  // "apps/v1", or "v1" for the core group.
  std::string String() const;
};

struct GroupKind {
  std::string group;
  std::string kind;
  auto operator<=>(const GroupKind&) const = default;
  // "Deployment.apps", or "ConfigMap" for the core group.
  std::string String() const;
};

struct GroupResource {
  std::string group;
  std::string resource;
  auto operator<=>(const GroupResource&) const = default;
  // "deployments.apps", or "pods" for the core group.
  std::string String() const;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  auto operator<=>(const GroupVersionKind&) const = default;
  GroupVersion GV() const { return {group, version}; }
  GroupKind GK() const { return {group, kind}; }
  std::string APIVersion() const { return GV().String(); }
  // The Kubernetes library's text form: "apps/v1, Kind=Deployment" ("/v1, Kind=Pod").
  std::string String() const;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  auto operator<=>(const GroupVersionResource&) const = default;
  GroupVersion GV() const { return {group, version}; }
  GroupResource GR() const { return {group, resource}; }
  // "apps/v1, Resource=deployments".
  std::string String() const;
};

// Splits "apps/v1" or "v1". Text with more than one "/" gives an empty group and version.
GroupVersion ParseGroupVersion(std::string_view api_version);

// The object's group, version and kind from `apiVersion` and `kind`.
GroupVersionKind GroupVersionKindOf(const nlohmann::json& object);

// Metadata readers; a missing field reads as "" (or an empty value).
std::string NameOf(const nlohmann::json& object);
std::string NamespaceOf(const nlohmann::json& object);
std::string ResourceVersionOf(const nlohmann::json& object);
std::string UIDOf(const nlohmann::json& object);
// A pointer to `metadata.<field>` or null.
const nlohmann::json* MetadataField(const nlohmann::json& object, std::string_view field);
// `metadata`, created as an empty object when missing.
nlohmann::json& MutableMetadata(nlohmann::json& object);

// "namespace/name", or "name" for cluster-scoped objects: the key caches store objects under.
std::string MetaNamespaceKey(const nlohmann::json& object);
// Splits a key made by MetaNamespaceKey.
void SplitMetaNamespaceKey(std::string_view key, std::string* ns, std::string* name);

}  // namespace vuvedu::kube
