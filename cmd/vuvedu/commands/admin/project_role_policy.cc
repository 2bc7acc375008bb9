// `proj update-role-policy`: one policy line set or removed in many project roles at once.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/vuvedu/commands/admin/project.h"
#include "util/cli/edit.h"
#include "util/cli/fatal.h"
#include "util/cli/kubectl_flags.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

namespace {

// Client-side request limits for the bulk run, which makes one list call and, when writing, one
// update call for each changed project.
constexpr float kQPS = 100;
constexpr int kBurst = 50;

// Strips spaces and tabs, not line breaks. The result is a view into the argument's text and must
// not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a policy line is the line of `action`: exactly six fields, the fourth the action.
bool IsPolicyFor(std::string_view line, std::string_view action) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t comma = line.find(',');
    // At the last field comma is npos, and substr then takes the whole remainder, so the text
    // after the final comma is counted as well.
    fields.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  // The count is tested first, which keeps fields[3] within bounds on short lines.
  return fields.size() == 6 && fields[3] == action;
}

}  // namespace

errors::Result<policyMaker> getModification(const std::string& modification,
                                            const std::string& resource, const std::string& scope,
                                            const std::string& permission) {
  if (modification == "set") {
    if (scope.empty()) {
      return errors::Fail("flag --scope cannot be empty if permission should be set in role");
    }
    if (permission.empty()) {
      return errors::Fail("flag --permission cannot be empty if permission should be set in role");
    }
    return policyMaker([=](const std::string& project, const std::string& action) {
      return gofmt::Sprintf("%s, %s, %s/%s, %s", resource, action, project, scope, permission);
    });
  }
  if (modification == "remove") {
    // The empty text is the signal updateProjectRoles reads as removal. Scope and permission are
    // not checked on this path, so "remove" works without those flags.
    return policyMaker([](const std::string&, const std::string&) { return std::string(); });
  }
  return errors::Fail(errors::Error(gofmt::Sprintf("modification %s is not supported", modification)));
}

bool updateProjectRoles(json& project, const std::string& role_pattern, const std::string& action,
                        const policyMaker& maker) {
  const std::string name = project["metadata"].value("name", "");
  auto spec = project.find("spec");
  // A project without a spec or a role list is not an error. It counts as unchanged, so
  // updateProjects neither prints nor saves it.
  if (spec == project.end() || !spec->is_object()) return false;
  auto roles = spec->find("roles");
  if (roles == spec->end() || !roles->is_array()) return false;
  bool changed = false;
  for (auto& role : *roles) {
    if (!role.is_object()) continue;
    const std::string role_name = role.value("name", "");
    if (!globMatch(role_pattern, role_name)) continue;
    json* policies = nullptr;
    // Optional, because index 0 is a valid hit and must differ from "not found".
    std::optional<size_t> line;
    if (auto it = role.find("policies"); it != role.end() && it->is_array()) {
      policies = &*it;
      // Stops at the first hit, so later lines for the same action stay as they are.
      for (size_t i = 0; i < policies->size() && !line; ++i) {
        const json& p = (*policies)[i];
        if (p.is_string() && IsPolicyFor(p.get_ref<const std::string&>(), action)) line = i;
      }
    }
    const std::string policy = maker(name, action);
    // Nothing to remove in this role, so it does not count as a change.
    if (!line && policy.empty()) continue;
    // The prefix adds two fields to the maker's four, which puts the action fourth. A later run
    // with the same action therefore finds this line and replaces it instead of adding another.
    const std::string text = gofmt::Sprintf("p, proj:%s:%s, %s", name, role_name, policy);
    if (!line) {
      // Reached when the role has no policy array. The array is created here, after the check
      // above, so a removal does not leave an empty list behind.
      if (policies == nullptr) policies = &(role["policies"] = json::array());
      policies->push_back(text);
    } else if (policy.empty()) {
      policies->erase(policies->begin() + static_cast<std::ptrdiff_t>(*line));
    } else {
      (*policies)[*line] = text;
    }
    changed = true;
  }
  return changed;
}

errors::Status updateProjects(const context::Context& ctx, const kube::ResourceClient& projects,
                              const std::string& project_glob, const std::string& role_pattern,
                              const std::string& action, const policyMaker& maker, bool dry_run) {
  auto list = projects.List(ctx);
  if (!list) return errors::Fail(errors::Wrap(list.error(), "error listing the projects"));
  auto items = list->find("items");
  // A listing without an item array is treated as having no projects and succeeds.
  if (items == list->end() || !items->is_array()) return {};
  for (auto& project : *items) {
    const std::string name = project["metadata"].value("name", "");
    if (!globMatch(project_glob, name)) continue;
    // Copied before the edit because updateProjectRoles changes the listed object in place, and
    // the diff needs both states.
    json stored = project;
    if (!updateProjectRoles(project, role_pattern, action, maker)) continue;
    // Flushed so the heading comes out ahead of anything a separate diff program writes to the
    // same output.
    std::cout << gofmt::Sprintf("===== %s ======", name) << "\n" << std::flush;
    // A failing or differing diff program says nothing about the change.
    (void)cli::PrintDiff(name, &stored, &project);
    // Placed after the diff, so a dry run shows the same changes as a real one.
    if (dry_run) continue;
    // Sends the whole edited object, not a patch. Projects are saved one at a time with no
    // rollback: if the third update fails, the first two stay changed and later ones are not
    // tried.
    if (auto updated = projects.Update(ctx, project); !updated) {
      return errors::Fail(
          errors::Wrap(gofmt::Errorf("error while updating project:  %w", updated.error()),
                       "error saving the project"));
    }
  }
  return {};
}

std::unique_ptr<pcli::Command> NewUpdatePolicyRuleCommand() {
  struct Flags {
    std::string resource;
    std::string scope;
    std::string role;
    std::string permission;
    bool dry_run = true;
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "update-role-policy PROJECT_GLOB MODIFICATION ACTION";
  cmd->short_description =
      "Implement bulk project role update. Useful to back-fill existing project policies or "
      "remove obsolete actions.";
  cmd->example = cli::Examples(R"(
  # Add policy that allows executing any action (action/*) to roles which name matches to *deployer* in all projects
  vuvedu admin proj update-role-policy '*' set 'action/*' --role '*deployer*' --resource applications --scope '*' --permission allow

  # Remove the policy line of the action 'override' from every role whose name matches *deployer*, in all projects
  vuvedu admin proj update-role-policy '*' remove override --role '*deployer*')");
  cmd->run = [f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 3) {
      c.Help();
      process::Exit(1);
    }
    auto config = f->client_config->ClientConfig();
    cli::CheckError(config);
    // The limits have to be set before the client is made from this config below.
    config->qps = kQPS;
    config->burst = kBurst;
    auto ns = f->client_config->Namespace();
    cli::CheckError(ns);
    // Checks the modification and its flags before the client exists, so a missing --scope is
    // reported without a request to the cluster.
    auto maker = getModification(args[1], f->resource, f->scope, f->permission);
    cli::CheckError(maker);
    auto client = kube::DynamicClient::New(*config);
    cli::CheckError(client);
    auto projects = (*client)->Resource({"dovivudu.re", "v1alpha1", "appprojects"}).Namespace(*ns);
    // The arguments are project pattern, modification and action. The modification is already
    // contained in the maker, so the first and third are passed on.
    cli::CheckError(updateProjects(c.Context(), projects, args[0], f->role, args[2], *maker,
                                   f->dry_run));
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVar(&f->resource, "resource", "", "Resource e.g. 'applications'");
  fl.StringVar(&f->scope, "scope", "", "Resource scope e.g. '*'");
  fl.StringVar(&f->role, "role", "*", "Role name pattern e.g. '*deployer*'");
  fl.StringVar(&f->permission, "permission", "", "Action permission");
  fl.BoolVar(&f->dry_run, "dry-run", true, "Dry run");
  // Fills the field the run closure reads later through the shared Flags object.
  f->client_config = ::vuvedu::cli::AddKubectlFlagsToCmd(*cmd);
  return cmd;
}

}  // namespace vuvedu::commands::admin
