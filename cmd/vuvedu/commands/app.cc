/*
 * Assembles the `app` command group: a parent command whose own action prints help and ends the
 * process, and the subcommands that do the work. The same options pointer goes to each factory, so
 * values the global flags fill in after this tree is built are seen by whichever subcommand runs.
 */
#include "cmd/vuvedu/commands/app.h"

#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/app_sync.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"

namespace vuvedu::commands {

std::unique_ptr<pcli::Command> NewApplicationCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "app";
  cmd->short_description = "Manage applications";
  cmd->example = cli::Examples(R"(
  # List all the applications.
  vuvedu app list

  # Get the details of a application
  vuvedu app get my-app

  # Set an override parameter
  vuvedu app set my-app -p image.tag=v1.0.1)");
  // Runs when no subcommand was matched, either because none was given or because the word is
  // unknown; `args` tells the two apart.
  cmd->run = [](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // A word that names no subcommand is said first; the help follows as before.
    if (!args.empty()) {
      // Only the first word is named, in quotes: for the words lst and my-app the message speaks
      // of "lst".
      std::cerr << gofmt::Sprintf("Error: unknown command %q for %q\n\n", args[0], c.CommandPath());
      std::cerr.flush();
    }
    c.Help();
    // No return follows because Exit does not come back; the closure relies on that to need no
    // status.
    process::Exit(1);
  };
  // In the family's order: create, get, diff, set, unset, sync, history, rollback, list, delete,
  // wait, manifests, terminate-op, edit, patch, get-resource, patch-resource, delete-resource,
  // actions, resources, logs, add-source, remove-source, confirm-deletion.
  cmd->AddCommand(NewApplicationCreateCommand(opts));
  cmd->AddCommand(NewApplicationGetCommand(opts));
  cmd->AddCommand(NewApplicationDiffCommand(opts));
  cmd->AddCommand(NewApplicationSetCommand(opts));
  cmd->AddCommand(NewApplicationUnsetCommand(opts));
  cmd->AddCommand(NewApplicationSyncCommand(opts));
  cmd->AddCommand(NewApplicationHistoryCommand(opts));
  cmd->AddCommand(NewApplicationRollbackCommand(opts));
  cmd->AddCommand(NewApplicationListCommand(opts));
  cmd->AddCommand(NewApplicationDeleteCommand(opts));
  cmd->AddCommand(NewApplicationWaitCommand(opts));
  cmd->AddCommand(NewApplicationManifestsCommand(opts));
  cmd->AddCommand(NewApplicationTerminateOpCommand(opts));
  cmd->AddCommand(NewApplicationEditCommand(opts));
  cmd->AddCommand(NewApplicationPatchCommand(opts));
  cmd->AddCommand(NewApplicationGetResourceCommand(opts));
  cmd->AddCommand(NewApplicationPatchResourceCommand(opts));
  cmd->AddCommand(NewApplicationDeleteResourceCommand(opts));
  // This adds the actions group alone; its list and run commands have factories of their own and
  // are not added at this level.
  cmd->AddCommand(NewApplicationResourceActionsCommand(opts));
  cmd->AddCommand(NewApplicationListResourcesCommand(opts));
  cmd->AddCommand(NewApplicationLogsCommand(opts));
  cmd->AddCommand(NewApplicationAddSourceCommand(opts));
  cmd->AddCommand(NewApplicationRemoveSourceCommand(opts));
  cmd->AddCommand(NewApplicationConfirmDeletionCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
