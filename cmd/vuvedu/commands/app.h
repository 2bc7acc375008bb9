// The `app` command family: reading, waiting on and following applications on a Vorn CD API
// server.
//
//   auto opts = std::make_shared<apiclient::ClientOptions>();
//   root.AddCommand(initialize::InitCommand(commands::NewApplicationCommand(opts)));
//
// Every subcommand shares the options that the global flags fill; each builds its API client
// when it runs. Failed API calls end the process through the shared error check (status 20).
#pragma once

#include <memory>
#include <string_view>

#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"

namespace vuvedu::commands {

namespace pcli = ::vuvedu::platform::cli;
using ClientOptionsPtr = std::shared_ptr<apiclient::ClientOptions>;

// The help of the `--resource` selector flags of `app wait` and `app sync`.
inline constexpr std::string_view kResourceFlagHelp =
    "Sync only specific resources as GROUP:KIND:NAME or !GROUP:KIND:NAME. Fields may be blank "
    "and '*' can be used. This option may be specified repeatedly";

// The `app` group ("Manage applications") with its subcommands. Run alone it prints its help
// and ends the process with status 1.
std::unique_ptr<pcli::Command> NewApplicationCommand(ClientOptionsPtr opts);

// `app create APPNAME`: creates (or with --upsert updates) applications from flags or a file.
std::unique_ptr<pcli::Command> NewApplicationCreateCommand(ClientOptionsPtr opts);
// `app set APPNAME` / `app unset APPNAME parameters`: change one source and the application spec.
std::unique_ptr<pcli::Command> NewApplicationSetCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationUnsetCommand(ClientOptionsPtr opts);
// `app delete APPNAME`: deletes applications by name or label selector.
std::unique_ptr<pcli::Command> NewApplicationDeleteCommand(ClientOptionsPtr opts);
// `app get APPNAME`: details in wide, json, yaml, tree or tree=detailed output.
std::unique_ptr<pcli::Command> NewApplicationGetCommand(ClientOptionsPtr opts);
// `app list`: the applications as a table, names, JSON or YAML.
std::unique_ptr<pcli::Command> NewApplicationListCommand(ClientOptionsPtr opts);
// `app wait [APPNAME.. | -l selector]`: waits until the conditions hold.
std::unique_ptr<pcli::Command> NewApplicationWaitCommand(ClientOptionsPtr opts);
// `app logs APPNAME`: the logs of the application's pods, once or followed.
std::unique_ptr<pcli::Command> NewApplicationLogsCommand(ClientOptionsPtr opts);

// `app history APPNAME` / `app rollback APPNAME [ID]`: deployments, and going back to one.
std::unique_ptr<pcli::Command> NewApplicationHistoryCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationRollbackCommand(ClientOptionsPtr opts);
// `app manifests APPNAME`: the target, live or locally rendered manifests as YAML documents.
std::unique_ptr<pcli::Command> NewApplicationManifestsCommand(ClientOptionsPtr opts);
// Editing and steering: `edit`, `patch`, `add-source`, `remove-source`, `confirm-deletion`,
// `terminate-op`.
std::unique_ptr<pcli::Command> NewApplicationEditCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationPatchCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationAddSourceCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationRemoveSourceCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationConfirmDeletionCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationTerminateOpCommand(ClientOptionsPtr opts);
// `app actions list|run`: the resource actions the server offers, and running one.
std::unique_ptr<pcli::Command> NewApplicationResourceActionsCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationResourceActionsListCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationResourceActionsRunCommand(ClientOptionsPtr opts);
// Live resources: `get-resource`, `patch-resource`, `delete-resource`, and `resources`.
std::unique_ptr<pcli::Command> NewApplicationGetResourceCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationPatchResourceCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationDeleteResourceCommand(ClientOptionsPtr opts);
std::unique_ptr<pcli::Command> NewApplicationListResourcesCommand(ClientOptionsPtr opts);

}  // namespace vuvedu::commands
