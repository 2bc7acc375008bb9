// The claims enforcer: decides checks whose subject is a caller's JWT claims (a logged-in user,
// an SSO user or a project token), installed as the RBAC enforcer's claims function.
//
//   rbac::RBACPolicyEnforcer claims(&enforcer, projects);
//   enforcer.SetClaimsEnforcerFunc(claims.Func());
//   claims.SetScopes(std::vector<std::string>{"groups", "teams"});
//
// A project token (subject "proj:<project>:<role>") asking about an object of its own project is
// checked against that project's role policy alone; asking about another project's object it is
// denied. Any other caller is checked as its user identifier and then as each of its groups
// that some role rule binds, on the instance of the object's project: the built-in and user
// policy with the project's roles added (the global instance when the object names no
// project). Groups come from the claims named by the scopes ("groups" unless set).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/rbac/enforcer.h"
#include "util/rbac/published.h"

namespace vuvedu::rbac {

// The stored projects as the claims enforcer needs them: the role policy of a project
// (AppProject::ProjectPoliciesString) by name. Read on every check that names a project: keep it
// cheap (served from memory, no copy of the text) and safe to call from many threads.
class ProjectPolicySource {
 public:
  virtual ~ProjectPolicySource() = default;
  // The project's role policy ("" for a project without roles), or null when there is no such
  // project or it cannot be read. A source hands out the same text object for as long as the
  // project's policy stays the same: the enforcer recognises its instance by it.
  virtual std::shared_ptr<const std::string> ProjectPolicy(std::string_view name) const = 0;
};

// The project and role of a project subject "proj:<project>:<role>" (exactly three parts).
struct ProjectRole {
  std::string project;
  std::string role;
};
std::optional<ProjectRole> GetProjectRoleFromSubject(std::string_view subject);
bool IsProjectSubject(std::string_view subject);

// The claim names that carry groups while no scopes are set.
inline const std::vector<std::string>& DefaultScopes() {
  static const std::vector<std::string> scopes = {"groups"};
  return scopes;
}

class RBACPolicyEnforcer {
 public:
  // `enf` must outlive this object. `projects` may be null: then no request names a project.
  RBACPolicyEnforcer(Enforcer* enf, std::shared_ptr<const ProjectPolicySource> projects);

  // Replaces the scope list as a whole; nullopt returns to the default. An empty list turns
  // group checks off.
  void SetScopes(std::optional<std::vector<std::string>> scopes);
  // The scopes, or DefaultScopes() when none are set.
  std::vector<std::string> GetScopes() const;

  // Whether the claims may make the request `values` (the claims first, then resource, action
  // and object). Never fails: unreadable claims and engine errors deny.
  bool EnforceClaims(const nlohmann::json& claims, std::span<const Value> values) const;

  // EnforceClaims as the enforcer's claims function (this object must outlive its use).
  ClaimsEnforcerFunc Func() const;

 private:
  // The project a request names (its object's first part for project-scoped resources, the
  // object itself for "projects"), with its role policy; nullopt when it names none or the
  // project does not exist.
  struct NamedProject {
    std::string_view name;  // a part of the request's object
    std::shared_ptr<const std::string> policy;
  };
  std::optional<NamedProject> ProjectOf(std::span<const Value> values) const;

  Enforcer* enf_;
  std::shared_ptr<const ProjectPolicySource> projects_;
  Published<std::optional<std::vector<std::string>>> scopes_;
};

std::shared_ptr<RBACPolicyEnforcer> NewRBACPolicyEnforcer(
    Enforcer* enf, std::shared_ptr<const ProjectPolicySource> projects);

}  // namespace vuvedu::rbac
