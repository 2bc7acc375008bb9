// Roles, tokens and policies of a project.
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/project_internal.h"
#include "util/rbac/rbac.h"

namespace vuvedu::application::v1alpha1 {

using errors::Code;
using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Status;

namespace {

// Compared as whole words by IsValidAction, so "Get" is refused; actions with a path go through
// ActionPatterns instead.
const std::array<std::string_view, 7> kValidActions = {"get",  "create",   "update", "delete",
                                                       "sync", "override", "*"};

// The optional group lets a single character pass, yet bars "-" and "_" at either end: "a" and
// "ci_bot" match, "a-" does not. The static is compiled once, on first use.
const RE2& RoleNamePattern() {
  static const RE2 re("^[a-zA-Z0-9]([-_a-zA-Z0-9]*[a-zA-Z0-9])?$");
  return re;
}
// The pointers refer to statics of this function, so callers may keep them. The expressions carry
// no "^", which matters because IsValidAction uses a partial match.
const std::array<const RE2*, 3>& ActionPatterns() {
  static const RE2 action("action/.*");
  static const RE2 update("update/.*");
  static const RE2 remove("delete/.*");
  static const std::array<const RE2*, 3> patterns = {&action, &update, &remove};
  return patterns;
}
// ProjectPoliciesString writes a group into a line of its own, where a line break would split the
// entry in two.
const RE2& InvalidGroupCharacters() {
  static const RE2 re("[\"\n\r\t]");
  return re;
}

// Strips the space character only, unlike TrimWhiteSpace: a tab stays part of the field. The
// result is a view into the argument.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Empty fields are kept: "a,,b" gives three parts and an empty string gives one. The parts are
// views, so the text behind `s` must outlive them.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    // At the last field `pos` is npos; the count is then larger than what remains, and substr cuts
    // it off at the end of the text.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

bool IsValidAction(std::string_view action) {
  if (std::find(kValidActions.begin(), kValidActions.end(), action) != kValidActions.end()) {
    return true;
  }
  for (const RE2* re : ActionPatterns()) {
    // A match anywhere in the action is enough, so "action/apps/Deployment/restart" passes through
    // the first pattern.
    if (RE2::PartialMatch(action, *re)) return true;
  }
  return false;
}

Error TokenNotFound(std::string_view role, int64_t issued_at, std::string_view project) {
  return errors::New("JWT token for role '{}' issued at '{}' does not exist in project '{}'", role,
                     issued_at, project);
}

// The first token with `id` (when given), else the first with `issued_at` (when not -1).
int FindToken(const std::vector<JWTToken>& tokens, int64_t issued_at, std::string_view id) {
  // An id that no token has does not end the search; the issue time is tried next.
  if (!id.empty()) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].id == id) return static_cast<int>(i);
    }
  }
  if (issued_at != -1) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].issued_at == issued_at) return static_cast<int>(i);
    }
  }
  return -1;
}

// Fills the gap with the last token instead of shifting the rest, so order is lost and indexes
// found earlier may go stale: removing index 0 of [x, s, t] leaves [t, s]. `index` must be in
// range.
void RemoveAt(std::vector<JWTToken>& tokens, int index) {
  tokens[index] = tokens.back();
  tokens.pop_back();
}

// Stable, so tokens issued in the same second keep their relative order and a repeated sort
// changes nothing.
void SortNewestFirst(std::vector<JWTToken>& tokens) {
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const JWTToken& a, const JWTToken& b) { return a.issued_at > b.issued_at; });
}

// Fields after the first are trimmed and joined with ", "; the first is copied as it stands. " p
// ,proj:x:r,  get" becomes " p , proj:x:r, get".
std::string NormalizePolicy(std::string_view policy) {
  std::string out;
  for (std::string_view part : SplitCommas(policy)) {
    if (out.empty()) {
      out = part;
    } else {
      out += ", ";
      out += TrimSpaces(part);
    }
  }
  return out;
}

}  // namespace

// The first role of that name wins. The role handed back is a copy, so a caller that edits it must
// store it again at the returned index.
Result<AppProject::RoleRef> AppProject::GetRoleByName(std::string_view name) const {
  for (size_t i = 0; i < spec.roles.size(); ++i) {
    if (spec.roles[i].name == name) return RoleRef{spec.roles[i], static_cast<int>(i)};
  }
  return Fail("role '{}' does not exist in project '{}'", name, metadata.name);
}

// Searches the tokens listed in the role; an unknown role gives its own error, distinct from that
// of an unknown token.
Result<AppProject::TokenRef> AppProject::GetJWTTokenFromSpec(std::string_view role,
                                                             int64_t issued_at,
                                                             std::string_view id) const {
  auto found = GetRoleByName(role);
  if (!found) return Fail(found.error());
  const auto& tokens = found->role.jwt_tokens;
  int index = FindToken(tokens, issued_at, id);
  if (index < 0) return Fail(TokenNotFound(role, issued_at, metadata.name));
  return TokenRef{tokens[index], index};
}

// Searches the status lists only and never looks at the roles, so an unknown role is reported as a
// missing token.
Result<AppProject::TokenRef> AppProject::GetJWTToken(std::string_view role, int64_t issued_at,
                                                     std::string_view id) const {
  auto it = status.jwt_tokens_by_role.find(std::string(role));
  if (it != status.jwt_tokens_by_role.end()) {
    int index = FindToken(it->second.items, issued_at, id);
    if (index >= 0) return TokenRef{it->second.items[index], index};
  }
  return Fail(TokenNotFound(role, issued_at, metadata.name));
}

// Stricter than GetJWTToken: a given id must match and the issue time is then ignored, with no
// fallback from one to the other.
Result<AppProject::TokenRef> AppProject::GetIssuedJWTToken(std::string_view role, int64_t issued_at,
                                                           std::string_view id) const {
  auto it = status.jwt_tokens_by_role.find(std::string(role));
  if (it != status.jwt_tokens_by_role.end()) {
    const auto& tokens = it->second.items;
    // NormalizeJWTTokens gives a token without an id its issue time as id, so a record at 300 with
    // id "300" still answers for a token that has none.
    const std::string own_id = std::to_string(issued_at);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const bool match = id.empty() ? tokens[i].issued_at == issued_at &&
                                          (tokens[i].id.empty() || tokens[i].id == own_id)
                                    : tokens[i].id == id;
      if (match) return TokenRef{tokens[i], static_cast<int>(i)};
    }
  }
  return Fail(TokenNotFound(role, issued_at, metadata.name));
}

// Collects the ids recorded for the issue time in both the role and the status. The result is
// empty as soon as either list holds `id` itself, since that record then settles which token is
// meant.
std::vector<std::string> AppProject::JWTTokenIDsSharingIssueTime(int role_index, int64_t issued_at,
                                                                 std::string_view id) const {
  if (role_index < 0 || static_cast<size_t>(role_index) >= spec.roles.size()) return {};
  const auto& role = spec.roles[role_index];
  const std::vector<JWTToken>* lists[] = {&role.jwt_tokens, nullptr};
  if (auto it = status.jwt_tokens_by_role.find(role.name); it != status.jwt_tokens_by_role.end()) {
    lists[1] = &it->second.items;
  }
  // The set merges a token present in both lists into one id and returns the ids in sorted order.
  std::set<std::string> ids;
  for (const auto* list : lists) {
    if (list == nullptr) continue;
    for (const auto& token : *list) {
      if (!id.empty() && token.id == id) return {};
      if (token.issued_at == issued_at) {
        ids.insert(token.id.empty() ? std::to_string(token.issued_at) : token.id);
      }
    }
  }
  return {ids.begin(), ids.end()};
}

// Removes the token from the role and from the status, each searched on its own since the
// positions may differ. Finding it in one of them is enough for success.
Status AppProject::RemoveJWTToken(int role_index, int64_t issued_at, std::string_view id) {
  if (role_index < 0 || static_cast<size_t>(role_index) >= spec.roles.size()) {
    return Fail("role index {} is out of range in project '{}'", role_index, metadata.name);
  }
  // The token is searched in the list of the role at `role_index` itself, not of the first role
  // of that name: an unvalidated record may carry two roles with one name.
  auto& role = spec.roles[role_index];
  int in_spec = FindToken(role.jwt_tokens, issued_at, id);
  if (in_spec >= 0) RemoveAt(role.jwt_tokens, in_spec);
  // The status is keyed by name, so roles that share a name also share this list.
  auto in_status = GetJWTToken(role.name, issued_at, id);
  if (in_status) RemoveAt(status.jwt_tokens_by_role[role.name].items, in_status->index);
  if (in_spec >= 0 || in_status) return {};
  return Fail(in_status.error());
}

Status AppProject::ValidateJWTTokenID(std::string_view role, std::string_view id) const {
  auto found = GetRoleByName(role);
  if (!found) return Fail(found.error());
  // An empty id counts as unused: several tokens may lack one until NormalizeJWTTokens fills it
  // in.
  if (id.empty()) return {};
  for (const auto& token : found->role.jwt_tokens) {
    if (token.id == id)
      return Fail(project_internal::Invalid(fmt::format("Token id '{}' has been used. ", id)));
  }
  return {};
}

// Returns false, not an error, when the group is already there, so a caller can tell whether the
// project changed.
Result<bool> AppProject::AddGroupToRole(std::string_view role, std::string_view group) {
  auto found = GetRoleByName(role);
  if (!found) return Fail(found.error());
  auto& groups = found->role.groups;
  if (std::find(groups.begin(), groups.end(), group) != groups.end()) return false;
  groups.emplace_back(group);
  // `found` holds a copy; without this store the new group would be lost. The copy is moved from
  // here and must not be read afterwards.
  spec.roles[found->index] = std::move(found->role);
  return true;
}

Result<bool> AppProject::RemoveGroupFromRole(std::string_view role, std::string_view group) {
  auto found = GetRoleByName(role);
  if (!found) return Fail(found.error());
  auto& groups = found->role.groups;
  auto it = std::find(groups.begin(), groups.end(), group);
  if (it == groups.end()) return false;
  groups.erase(it);
  spec.roles[found->index] = std::move(found->role);
  return true;
}

void AppProject::NormalizePolicies() {
  for (auto& role : spec.roles) {
    for (auto& policy : role.policies) policy = NormalizePolicy(policy);
  }
}

// Each role yields a built-in line that lets it read its project, then its own policies as stored,
// then one "g" line per group binding the group to the role's subject. Lines are joined without a
// final line break, and no roles give an empty string.
std::string AppProject::ProjectPoliciesString() const {
  std::vector<std::string> lines;
  const std::string& project = metadata.name;
  for (const auto& role : spec.roles) {
    lines.push_back(
        fmt::format("p, proj:{}:{}, projects, get, {}, allow", project, role.name, project));
    lines.insert(lines.end(), role.policies.begin(), role.policies.end());
    for (const auto& group : role.groups) {
      lines.push_back(fmt::format("g, {}, proj:{}:{}", group, project, role.name));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Brings the role lists and the status lists to the same content, newest first, and tells whether
// anything had to change. Ids are filled in first because the merge is keyed by them. A second run
// on the result returns false.
bool AppProject::NormalizeJWTTokens() {
  bool changed = false;
  auto fill_ids = [&changed](std::vector<JWTToken>& tokens) {
    for (auto& token : tokens) {
      if (token.id.empty()) {
        token.id = std::to_string(token.issued_at);
        changed = true;
      }
    }
  };
  for (auto& role : spec.roles) fill_ids(role.jwt_tokens);
  for (auto& [name, tokens] : status.jwt_tokens_by_role) fill_ids(tokens.items);

  std::set<std::string, std::less<>> roles;
  for (auto& role : spec.roles) {
    roles.insert(role.name);
    // Creates an empty entry when the status has none for this role.
    auto& in_status = status.jwt_tokens_by_role[role.name].items;
    auto& in_spec = role.jwt_tokens;

    // One token per id, the last occurrence winning: a token listed in the role overrides one in the status.
    std::vector<JWTToken> combined;
    // Maps an id to its place in `combined`, so that a later occurrence overwrites the earlier one
    // in place. The status is read first, which is what gives the role's token the last word.
    std::map<std::string, size_t> position;
    for (const auto* list : {&in_status, &in_spec}) {
      for (const auto& token : *list) {
        auto [it, inserted] = position.try_emplace(token.id, combined.size());
        if (inserted) {
          combined.push_back(token);
        } else {
          combined[it->second] = token;
        }
      }
    }
    SortNewestFirst(combined);
    // Both old lists are sorted before the comparison, so a list that was merely out of issue-time
    // order does not count as changed.
    SortNewestFirst(in_spec);
    SortNewestFirst(in_status);
    if (in_spec != combined || in_status != combined) changed = true;
    in_spec = combined;
    in_status = std::move(combined);
  }
  for (auto it = status.jwt_tokens_by_role.begin(); it != status.jwt_tokens_by_role.end();) {
    if (roles.contains(it->first)) {
      ++it;
    } else {
      // erase returns the next entry, so the iterator must not be advanced again on this branch.
      it = status.jwt_tokens_by_role.erase(it);
      changed = true;
    }
  }
  return changed;
}

// Checks the fields from left to right and reports the first fault, quoting the policy as it was
// given. The later checks index `parts` freely because the count is settled first.
Status ValidatePolicy(std::string_view project, std::string_view role, std::string_view policy) {
  auto parts = SplitCommas(policy);
  for (auto& part : parts) part = TrimSpaces(part);
  if (parts.size() != 6 || parts[0] != "p") {
    return Fail(project_internal::Invalid(fmt::format(
        "invalid policy rule '{}': must be of the form: 'p, sub, res, act, obj, eft'", policy)));
  }
  std::string subject = fmt::format("proj:{}:{}", project, role);
  if (parts[1] != subject) {
    return Fail(project_internal::Invalid(
        fmt::format("invalid policy rule '{}': policy subject must be: '{}', not "
                    "'{}'",
                    policy, subject, parts[1])));
  }
  if (!rbac::ProjectScopedResources().contains(parts[2])) {
    return Fail(project_internal::Invalid(fmt::format(
        "invalid policy rule '{}': project resource must be: 'applications', 'applicationsets', "
        "'repositories', 'exec', 'logs' or 'clusters', not '{}'",
        policy, parts[2])));
  }
  if (!IsValidAction(parts[3])) {
    return Fail(project_internal::Invalid(
        fmt::format("invalid policy rule '{}': invalid action '{}'", policy, parts[3])));
  }
  // The name is quoted so that its "." or "+" stay literal. After it come one or two segments:
  // "proj1/app" and "proj1/ns/app" match, while "proj1" and "proj1/a/b/c" do not.
  RE2 object(fmt::format("^{}(/[*\\w.\\-]+)?/[*\\w.\\-]+$", RE2::QuoteMeta(project)));
  if (!RE2::FullMatch(parts[4], object)) {
    return Fail(project_internal::Invalid(fmt::format(
        "invalid policy rule '{}': object must be of form '{}/*', '{}[/<NAMESPACE>]/<APPNAME>' or "
        "'{}/<APPNAME>', not '{}'",
        policy, project, project, project, parts[4])));
  }
  if (parts[5] != "allow" && parts[5] != "deny") {
    return Fail(project_internal::Invalid(
        fmt::format("invalid policy rule '{}': effect must be: 'allow' or 'deny'", policy)));
  }
  return {};
}

Status ValidateRoleName(std::string_view name) {
  if (!RE2::FullMatch(name, RoleNamePattern())) {
    return Fail(project_internal::Invalid(fmt::format(
        "invalid role name '{}'. Must consist of alphanumeric characters, '-' or '_', and must "
        "start and end with an alphanumeric character",
        name)));
  }
  return {};
}

// Works on the trimmed name first and looks at the outer spaces last, so a blank group is reported
// as empty rather than as having a leading space.
Status ValidateGroupName(std::string_view group) {
  std::string_view trimmed = project_internal::TrimWhiteSpace(group);
  // Quotes around the whole name allow commas inside it, which would otherwise read as field
  // separators in a policy line. The size test keeps a lone quote from counting as both ends; it
  // is refused below as an invalid character.
  if (trimmed.size() > 1 && trimmed.front() == '"' && trimmed.back() == '"') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  } else if (trimmed.find(',') != std::string_view::npos) {
    return Fail(project_internal::Invalid(fmt::format("group '{}' must be quoted", trimmed)));
  }
  if (trimmed.empty())
    return Fail(project_internal::Invalid(fmt::format("group '{}' is empty", trimmed)));
  if (RE2::PartialMatch(trimmed, InvalidGroupCharacters())) {
    return Fail(
        project_internal::Invalid(fmt::format("group '{}' contains invalid characters", trimmed)));
  }
  // Tested on `group` itself, since `trimmed` has already lost these characters; the messages
  // still show the trimmed name.
  if (group.size() > 1) {
    if (IsSpace(group.front())) {
      return Fail(
          project_internal::Invalid(fmt::format("group '{}' contains a leading space", trimmed)));
    }
    if (IsSpace(group.back())) {
      return Fail(
          project_internal::Invalid(fmt::format("group '{}' contains a trailing space", trimmed)));
    }
  }
  return {};
}

}  // namespace vuvedu::application::v1alpha1
