#include "engine/pkg/utils/kube/resource_key.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::kube {

namespace {
std::string Text(const nlohmann::json& object, const char* a, const char* b = nullptr) {
  if (!object.is_object()) return {};
  auto it = object.find(a);
  if (it == object.end()) return {};
  if (b != nullptr) {
    if (!it->is_object()) return {};
    auto jt = it->find(b);
    return jt != it->end() && jt->is_string() ? jt->get<std::string>() : std::string();
  }
  return it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

ResourceKey GetResourceKey(const nlohmann::json& object) {
  std::string api_version = Text(object, "apiVersion");
  auto slash = api_version.find('/');
  std::string group = slash == std::string::npos ? std::string() : api_version.substr(0, slash);
  std::string kind = Text(object, "kind");
  if (slash != std::string::npos && api_version.find('/', slash + 1) != std::string::npos) {
    // Not a group/version: neither group nor kind can be trusted.
    group.clear();
    kind.clear();
  }
  return {group, kind, Text(object, "metadata", "namespace"), Text(object, "metadata", "name")};
}

bool IsCRD(const nlohmann::json& object) {
  auto key = GetResourceKey(object);
  return key.group == "apiextensions.k8s.io" && key.kind == "CustomResourceDefinition";
}

}  // namespace vuvedu::engine::kube
