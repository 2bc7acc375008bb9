// Names of the RBAC model shared by the policy enforcer and the project policy rules.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace vuvedu::rbac {

// The resources a project role's policy may name: "applications", "applicationsets", "logs",
// "exec", "clusters" and "repositories".
inline const std::set<std::string, std::less<>>& ProjectScopedResources() {
  static const std::set<std::string, std::less<>> resources = {
      "applications", "applicationsets", "logs", "exec", "clusters", "repositories"};
  return resources;
}

}  // namespace vuvedu::rbac
