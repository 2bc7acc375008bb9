// `admin proj`: projects handled without the API server.
//
//   vuvedu admin proj generate-spec myproject --description "team a" -o json
//   vuvedu admin proj update-role-policy '*' set 'action/*' --role '*deployer*'
//       --resource applications --scope '*' --permission allow --dry-run=false   (one line)
//   vuvedu admin proj generate-allow-list clusterrole.yaml my-project -o allow-list.yaml
//
// `generate-spec` prints the project the project flags (or a file) describe and needs no
// cluster. `update-role-policy` sets or removes one policy line in the matching roles of the
// matching projects of the connection flags' namespace, showing each change as a diff, and
// writes only with `--dry-run=false`. `generate-allow-list` turns a ClusterRole file into a
// project whose namespaced-resource allow list holds the kinds the role may create, as the
// cluster's discovery names them.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"
#include "platform/kube/dynamic.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
struct APIResourceList;
}
namespace vuvedu::application::v1alpha1 {
struct AppProject;
}

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// `proj` with `generate-spec`, `update-role-policy` and `generate-allow-list`; alone it prints
// its help (status 0).
std::unique_ptr<pcli::Command> NewProjectsCommand();
std::unique_ptr<pcli::Command> NewGenProjectSpecCommand();
std::unique_ptr<pcli::Command> NewUpdatePolicyRuleCommand();
std::unique_ptr<pcli::Command> NewProjectAllowListGenCommand();

// Whether `name` matches `pattern`: "*" matches every name; any other pattern is a file-name
// pattern (`*` and `?` over characters other than "/", `[...]` classes with ranges and a
// leading "^" or "!" for negation, "\" escaping the next character) matched against the whole
// name. A malformed pattern (an unclosed or empty class, a trailing "\") matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

// The policy to write for a project and an action; empty: remove the action's line.
using policyMaker = std::function<std::string(const std::string& project, const std::string& action)>;

// The maker of a modification: "set" needs a scope ("flag --scope cannot be empty if
// permission should be set in role") and a permission ("flag --permission cannot be empty if
// permission should be set in role") and makes "<resource>, <action>, <project>/<scope>,
// <permission>"; "remove" makes the empty policy; others fail with "modification %s is not
// supported".
errors::Result<policyMaker> getModification(const std::string& modification,
                                            const std::string& resource, const std::string& scope,
                                            const std::string& permission);

// Sets, replaces or removes the first policy line for `action` of every role of `project` (a
// project object) whose name matches `role_pattern`, as the maker says; returns whether any
// role changed. A line counts for the action when it has exactly six comma-separated fields
// and its fourth, trimmed, is the action; a new line reads "p, proj:<project>:<role>,
// <policy>". Other lines keep their order.
bool updateProjectRoles(nlohmann::json& project, const std::string& role_pattern,
                        const std::string& action, const policyMaker& maker);

// Lists the projects through `projects` and, for every project whose name matches
// `project_glob` and whose roles change, prints "===== <name> ======" and the difference (the
// shared diff printer, the stored project as the live side), then updates the project unless
// `dry_run`. Stops at the first project that cannot be saved ("error saving the project: %w");
// a failed listing is "error listing the projects: %w".
errors::Status updateProjects(const context::Context& ctx, const kube::ResourceClient& projects,
                              const std::string& project_glob, const std::string& role_pattern,
                              const std::string& action, const policyMaker& maker, bool dry_run);

// The project `name` whose namespaced-resource allow list holds, for every rule of the
// ClusterRole file at `path` that names an API group and whose verbs include "create" in any
// letter case, the kind of each discovered resource of the rule's first group whose name is one
// of the rule's resources, in rule order (duplicates kept, wildcards taken literally). Errors:
// "error reading cluster role file: %w", "error unmarshalling cluster role file yaml: %w",
// "error converting cluster role yaml into ClusterRole struct: %w".
errors::Result<application::v1alpha1::AppProject> generateProjectAllowList(
    const std::vector<kube::APIResourceList>& resources, const std::string& path,
    const std::string& name);

}  // namespace vuvedu::commands::admin
