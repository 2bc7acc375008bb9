// `admin notifications`: the notification troubleshooting commands of the notifications
// toolkit (platform/notifications/commands.h) over this program's notification settings, with
// the template data that the service itself gives templates (util/notification).
//
//   vuvedu admin notifications template notify app-sync-succeeded guestbook
//   vuvedu admin notifications trigger run on-sync-status-unknown guestbook
//       --vorncd-repo-server localhost:8081 --vorncd-repo-server-plaintext   (one line)
//
// Before each subcommand works, the template data service is built from the connection flags
// and a repository-server client for `--vorncd-repo-server`; a failure there is written by the
// plain process logger and ends the process with status 1.
#pragma once

#include <memory>

#include "platform/cli/command.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// Where the repository server answers inside the cluster.
inline constexpr char kDefaultRepoServerAddress[] = "vuvedu-repo-server:8081";
// The variable naming the folder of the TLS files of the service's components.
inline constexpr char kAppConfPathEnv[] = "VUVEDU_APP_CONF_PATH";
inline constexpr char kDefaultAppConfPath[] = "/app/config";

// `notifications` with the toolkit's subcommands and the three repository-server flags.
std::unique_ptr<pcli::Command> NewNotificationsCommand();

}  // namespace vuvedu::commands::admin
