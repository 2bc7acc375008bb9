/*
 * Reduces an unstructured object to its group, kind, namespace and name, and hashes that key for
 * lookups. The CRD test reads the same key, so it ignores the version in apiVersion.
 */
#include "engine/pkg/utils/kube/resource_key.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kube {

// Multiplying by 31 between fields makes position count, so swapping name and namespace normally
// changes the hash. Mix in only fields that equality compares, or equal keys could hash
// differently.
size_t ResourceKeyHash::operator()(const ResourceKey& k) const {
  std::hash<std::string> h;
  size_t v = h(k.name);
  v = v * 31 + h(k.namespace_);
  v = v * 31 + h(k.kind);
  return v * 31 + h(k.group);
}

ResourceKey GetResourceKey(const nlohmann::json& object) {
  std::string_view api_version = jsonread::StringView(object, "apiVersion");
  auto slash = api_version.find('/');
  ResourceKey key;
  // "apps/v1" gives group "apps" and "v1" leaves it empty; "a/b/c" has a second slash, so group
  // and kind both stay empty.
  if (slash == std::string_view::npos ||
      api_version.find('/', slash + 1) == std::string_view::npos) {
    if (slash != std::string_view::npos) key.group = api_version.substr(0, slash);
    key.kind = jsonread::StringView(object, "kind");
  }
  // Otherwise it is not a group/version: neither group nor kind can be trusted.
  key.namespace_ = jsonread::StringView(object, {"metadata", "namespace"});
  key.name = jsonread::StringView(object, {"metadata", "name"});
  return key;
}

bool IsCRD(const nlohmann::json& object) {
  auto key = GetResourceKey(object);
  return key.group == "apiextensions.k8s.io" && key.kind == "CustomResourceDefinition";
}

}  // namespace vuvedu::engine::kube
