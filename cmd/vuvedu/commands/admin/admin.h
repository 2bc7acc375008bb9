// `admin`: administration of a Vorn CD installation straight against its Kubernetes cluster,
// with the operator's kubeconfig and without an API server; server-side parts (the settings
// manager, the RBAC enforcer, the Lua customisations) run inside the command's own process.
//
//   root.AddLazyCommand({.use = "admin", ..., .build = [opts] { return
//   admin::NewAdminCommand(opts); }});
//
// The subcommands, in order: cluster, proj, settings, app, repo, import, export, dashboard,
// notifications, initial-password, redis-initial-password. Group commands run without a
// subcommand print their help and end with status 0. Routines shared by the backup commands
// are in shared.h.
#pragma once

#include <memory>

#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// The short description of `admin`, which the root shows before the command is built.
inline constexpr char kAdminShortDescription[] =
    "Contains a set of commands useful for Vorn CD administrators and requires direct Kubernetes "
    "access";

// The `admin` command. Its own `--logformat` and `--loglevel` flags (not inherited by the
// subcommands, which reach the same settings through the root's flags) change the process's
// log settings only when given: without them the root's settings stay in force.
std::unique_ptr<pcli::Command> NewAdminCommand(std::shared_ptr<apiclient::ClientOptions> opts);

// The run handler of the family's group commands: prints the command's help (status 0).
errors::Status RunGroup(pcli::Command& cmd, const pcli::Args& args);

}  // namespace vuvedu::commands::admin
