#include "engine/pkg/utils/kube/resource_key.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::kube {

ResourceKey GetResourceKey(const nlohmann::json& object) {
  std::string api_version = jsonread::String(object, "apiVersion");
  auto slash = api_version.find('/');
  std::string group = slash == std::string::npos ? std::string() : api_version.substr(0, slash);
  std::string kind = jsonread::String(object, "kind");
  if (slash != std::string::npos && api_version.find('/', slash + 1) != std::string::npos) {
    // Not a group/version: neither group nor kind can be trusted.
    group.clear();
    kind.clear();
  }
  return {group, kind, jsonread::String(object, {"metadata", "namespace"}),
          jsonread::String(object, {"metadata", "name"})};
}

bool IsCRD(const nlohmann::json& object) {
  auto key = GetResourceKey(object);
  return key.group == "apiextensions.k8s.io" && key.kind == "CustomResourceDefinition";
}

}  // namespace vuvedu::engine::kube
