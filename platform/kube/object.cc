/*
 * Turns API type names into text and back, and reads common metadata from JSON objects. The
 * readers go through shared lookup helpers and leave the object unchanged; only MutableMetadata
 * writes to it. Cache keys are built from the namespace and name readers and split again by the
 * inverse function.
 */
#include "platform/kube/object.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

std::string GroupKind::String() const { return group.empty() ? kind : kind + "." + group; }

std::string GroupResource::String() const {
  return group.empty() ? resource : resource + "." + group;
}

std::string GroupVersionKind::String() const {
  return fmt::format("{}/{}, Kind={}", group, version, kind);
}

std::string GroupVersionResource::String() const {
  return fmt::format("{}/{}, Resource={}", group, version, resource);
}

// Text without a slash is a core version, so "v1" gives an empty group. "a/b/c" gives two empty
// fields, which GroupVersionKindOf uses to detect bad input.
GroupVersion ParseGroupVersion(std::string_view api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  if (api_version.find('/', slash + 1) != std::string_view::npos) return {};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

GroupVersionKind GroupVersionKindOf(const nlohmann::json& object) {
  std::string_view api_version = jsonread::StringView(object, "apiVersion");
  GroupVersion gv = ParseGroupVersion(api_version);
  // Text that yields no version is malformed, and then the kind is dropped too. An empty
  // apiVersion does not count as malformed, so the kind is still returned.
  if (gv.version.empty() && !api_version.empty()) return {};
  return {gv.group, gv.version, jsonread::String(object, "kind")};
}

// The pointer leads into `object` and is valid only while that object lives and the field stays in
// place.
const nlohmann::json* MetadataField(const nlohmann::json& object, std::string_view field) {
  return jsonread::Find(object, {"metadata", field});
}

static std::string MetadataString(const nlohmann::json& object, std::string_view field) {
  return jsonread::String(object, {"metadata", field});
}

std::string NameOf(const nlohmann::json& object) { return MetadataString(object, "name"); }
std::string NamespaceOf(const nlohmann::json& object) {
  return MetadataString(object, "namespace");
}
std::string ResourceVersionOf(const nlohmann::json& object) {
  return MetadataString(object, "resourceVersion");
}
std::string UIDOf(const nlohmann::json& object) { return MetadataString(object, "uid"); }

// Indexing adds a null `metadata` when there is none, and the type test then replaces null or
// another non-object value. Whatever a non-object `metadata` held is lost.
nlohmann::json& MutableMetadata(nlohmann::json& object) {
  nlohmann::json& md = object["metadata"];
  if (!md.is_object()) md = nlohmann::json::object();
  return md;
}

std::string MetaNamespaceKey(const nlohmann::json& object) {
  std::string ns = NamespaceOf(object);
  return ns.empty() ? NameOf(object) : ns + "/" + NameOf(object);
}

// Splits at the first slash: "team-a/web" gives "team-a" and "web".
void SplitMetaNamespaceKey(std::string_view key, std::string* ns, std::string* name) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    // Cleared so that a string the caller reuses does not keep the namespace of an earlier key.
    ns->clear();
    *name = std::string(key);
  } else {
    *ns = std::string(key.substr(0, slash));
    *name = std::string(key.substr(slash + 1));
  }
}

}  // namespace vuvedu::kube
