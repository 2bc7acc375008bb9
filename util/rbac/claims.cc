/*
 * Decides requests whose subject is a set of JWT claims. EnforceClaims derives the user
 * identifier, finds through ProjectOf the project the request names, and takes that project's
 * policy engine, or the global one, from the enforcer. A project token asking about a project's
 * object is settled on that basis alone; other callers are asked about by identifier and then by
 * group. SetScopes replaces the shared scope list as a whole, so a check works on one consistent
 * list.
 */
#include "util/rbac/claims.h"

#include <nlohmann/json.hpp>

#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/rbac/rbac.h"

namespace vuvedu::rbac {

std::optional<ProjectRole> GetProjectRoleFromSubject(std::string_view subject) {
  size_t first = subject.find(':');
  if (first == std::string_view::npos || subject.substr(0, first) != "proj") return std::nullopt;
  // "proj:a:ci" has its colons at 4 and 6, giving project "a" and role "ci". A third colon
  // disqualifies the subject, while empty parts, as in "proj::", are accepted.
  size_t second = subject.find(':', first + 1);
  if (second == std::string_view::npos || subject.find(':', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return ProjectRole{std::string(subject.substr(first + 1, second - first - 1)),
                     std::string(subject.substr(second + 1))};
}

bool IsProjectSubject(std::string_view subject) {
  return GetProjectRoleFromSubject(subject).has_value();
}

// scopes_ starts as a published nullopt, not a null pointer, so readers can dereference it at
// once.
RBACPolicyEnforcer::RBACPolicyEnforcer(Enforcer* enf,
                                       std::shared_ptr<const ProjectPolicySource> projects)
    : enf_(enf),
      projects_(std::move(projects)),
      scopes_(std::make_shared<const std::optional<std::vector<std::string>>>()) {}

std::shared_ptr<RBACPolicyEnforcer> NewRBACPolicyEnforcer(
    Enforcer* enf, std::shared_ptr<const ProjectPolicySource> projects) {
  return std::make_shared<RBACPolicyEnforcer>(enf, std::move(projects));
}

void RBACPolicyEnforcer::SetScopes(std::optional<std::vector<std::string>> scopes) {
  scopes_.Store(std::make_shared<const std::optional<std::vector<std::string>>>(std::move(scopes)));
}

std::vector<std::string> RBACPolicyEnforcer::GetScopes() const {
  auto scopes = scopes_.Load();
  return scopes->has_value() ? **scopes : DefaultScopes();
}

ClaimsEnforcerFunc RBACPolicyEnforcer::Func() const {
  return [this](const nlohmann::json& claims, std::span<const Value> values) {
    return EnforceClaims(claims, values);
  };
}

std::optional<RBACPolicyEnforcer::NamedProject> RBACPolicyEnforcer::ProjectOf(
    std::span<const Value> values) const {
  // The four values are subject, resource, action and object; a request of another length names no
  // project.
  if (!projects_ || values.size() != 4 || !values[1].IsText() || !values[3].IsText()) {
    return std::nullopt;
  }
  std::string_view resource = values[1].text();
  std::string_view object = values[3].text();
  std::string_view name;
  if (resource == kResourceProjects) {
    name = object;
  } else if (ProjectScopedResources().contains(resource)) {
    size_t slash = object.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    name = object.substr(0, slash);
  } else {
    return std::nullopt;
  }
  auto policy = projects_->ProjectPolicy(name);
  // An unknown project is not a denial in itself: the request is then judged by the global
  // instance.
  if (!policy) return std::nullopt;
  return NamedProject{name, std::move(policy)};
}

bool RBACPolicyEnforcer::EnforceClaims(const nlohmann::json& claims,
                                       std::span<const Value> values) const {
  if (!claims.is_object() || values.empty()) return false;
  // Must stay open until the last use of the raw engine pointer and of the scopes reference taken
  // below.
  ReadScope scope;
  const std::string subject = jwt::GetUserIdentifier(claims);
  const auto project = ProjectOf(values);
  const std::span<const Value> rest = values.subspan(1);

  if (project && IsProjectSubject(subject)) {
    auto role = GetProjectRoleFromSubject(subject);
    // Refused before an engine is asked, so a token of project a gets nothing here for "b/app",
    // whatever b's policy says.
    if (role->project != project->name) return false;
    const policy::Engine* instance = enf_->Instance(project->name, project->policy);
    return instance != nullptr && enf_->EnforceSubject(*instance, subject, rest);
  }

  // A project token whose request names no project also arrives here and is checked like an
  // ordinary subject.
  const policy::Engine* instance =
      project ? enf_->Instance(project->name, project->policy) : enf_->Instance("", "");
  if (instance == nullptr) return false;

  // The subject first, through the enforcer (the default role comes first there); then each
  // group that some role rule binds. The default role need not be asked again per group: its
  // answer does not depend on the subject.
  if (enf_->EnforceSubject(*instance, subject, rest)) return true;

  const auto& set_scopes = scopes_.Get();
  const std::vector<std::string>& scopes = set_scopes ? *set_scopes : DefaultScopes();
  const std::vector<std::string> groups = jwt::GetGroups(claims, scopes);
  for (const std::string& group : groups) {
    // A name that appears only in p rules is skipped, so a group claim cannot stand in for a
    // subject named directly in a permission rule.
    if (!instance->HasRoleMember(group)) continue;
    if (enf_->Ask(*instance, group, rest)) return true;
  }

  // Tested first because dumping the claims and joining the values is wasted work while debug
  // logging is off.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    std::string rval;
    for (const Value& value : values) rval += (rval.empty() ? "" : " ") + value.String();
    log::WithFields({{"claims", claims.dump()},
                     {"rval", "[" + rval + "]"},
                     {"subject", subject},
                     {"groups", groups},
                     {"project", project ? std::string(project->name) : ""},
                     {"scopes", scopes}})
        .Debug("enforce failed");
  }
  return false;
}

}  // namespace vuvedu::rbac
