// The `proj` command family: projects, their permissions, resource lists, roles and sync
// windows, read and written whole through the project service.
//
//   root.AddCommand(initialize::InitCommand(commands::NewProjectCommand(opts)));
//
// Every mutating command reads the whole project, changes it in memory and sends it back with
// Update; fields it does not touch travel back unchanged. Failed API calls end the process
// through the shared error check (status 20).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/args.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/context/context.h"

namespace vuvedu::apiclient::project {
struct DetailedProjectsResponse;
}  // namespace vuvedu::apiclient::project

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The `proj` group ("Manage projects", alias "project").
std::unique_ptr<pcli::Command> NewProjectCommand(ClientOptionsPtr opts);

std::unique_ptr<pcli::Command> NewProjectCreateCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectGetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectListCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectEditCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectDeleteCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectSetCommand(ClientOptionsPtr opts);

// The twelve commands that add or remove one permission entry, in the group's order.
std::vector<std::unique_ptr<pcli::Command>> NewProjectSignatureDestinationSourceCommands(
    ClientOptionsPtr opts);
std::vector<std::unique_ptr<pcli::Command>> NewProjectOrphanedNamespaceAccountCommands(
    ClientOptionsPtr opts);

// allow-cluster-resource, deny-cluster-resource, allow-namespace-resource,
// deny-namespace-resource.
std::vector<std::unique_ptr<pcli::Command>> NewProjectResourceCommands(ClientOptionsPtr opts);

// `proj role` and `proj windows`.
std::unique_ptr<pcli::Command> NewProjectRoleCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewProjectWindowsCommand(ClientOptionsPtr opts);

// The project's detailed view (the project, its scoped repositories and clusters) through a
// project client of its own; a failure ends through the shared error check.
apiclient::project::DetailedProjectsResponse GetProject(const context::Context& ctx,
                                                        pcli::Command& cmd,
                                                        const apiclient::ClientOptions& opts,
                                                        const std::string& name);

// The project client of a running command (NewClientOrDie, then NewProjectClientOrDie).
apiclient::ServiceClient OpenProjectClient(const ClientOptionsPtr& opts, pcli::Command& cmd);
// Get and Update of a whole project; failures end through the shared error check.
v1alpha1::AppProject GetProjectOrDie(const context::Context& ctx,
                                     const apiclient::ServiceClient& projects,
                                     const std::string& name);
void UpdateProjectOrDie(const context::Context& ctx, const apiclient::ServiceClient& projects,
                        const v1alpha1::AppProject& project);

// The time (seconds since the epoch) in RFC 3339 form with whole seconds in the local zone
// ("Z" for UTC, else the offset).
std::string RFC3339Local(int64_t seconds);

// "%s (%s)": the time (seconds since the epoch) in RFC 3339 form in the local zone, then how
// long ago or from now it is ("now", "5 minutes ago", "1 day from now", ...), relative to `now`.
std::string HumanizeTimestamp(int64_t seconds, int64_t now);

// The orphaned-resources summary: "disabled", or "enabled (warn=<bool>[, ignored <n>])".
std::string FormatOrphanedResources(const v1alpha1::AppProject& project);

// The detail view of `proj get`.
void PrintProject(const v1alpha1::AppProject& project,
                  const std::vector<v1alpha1::Repository>& repositories,
                  const std::vector<v1alpha1::Cluster>& clusters);
// The table of `proj list`, for tabwriter: its header line and a project's row (cells
// separated by tabs, each line ending in a newline).
extern const std::string_view kProjectTableHeader;
std::string ProjectTableRow(const v1alpha1::AppProject& project);

}  // namespace vuvedu::commands
