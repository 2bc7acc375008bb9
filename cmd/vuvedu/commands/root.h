// The standalone `vuvedu` root with the whole command tree and the global flags, and the
// commands that only it and the plugin root carry: `completion` (which writes a shell
// completion script for this root) and `version` (client and server versions; the plugin root
// shows it as `server-version`).
//
//   auto root = commands::NewCommand();
//   cli::GenBashCompletion(*root, std::cout, commands::kBashCompletionFunc);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "pkg/apiclient/version/version.h"

namespace vuvedu::commands {

// The standalone root "vuvedu": its subcommands, the global flags (their defaults from
// VUVEDU_OPTS, then the environment; log format "json") and, as argument completion, the
// plugin programs on PATH. Run alone it prints its help.
std::unique_ptr<pcli::Command> NewCommand();

// The Vorn CD command families that follow `completion` and `version` on a root, in the order
// they attach (cluster, app, appset, login, relogin, repo, repocreds, context, proj, account,
// logout, cert, gpg, admin, configure), all sharing `opts`. Each is known by its name, aliases and
// short description and built only when a command line or a walk of the tree needs it, so that a
// run builds only the commands it goes through.
std::vector<pcli::LazyCommand> Families(ClientOptionsPtr opts);

// `completion SHELL`: writes the completion script of a fresh standalone root for bash (with
// kBashCompletionFunc), zsh, fish or powershell.
std::unique_ptr<pcli::Command> NewCompletionCommand();

// The bash functions that complete application, cluster, repository, project and role names by
// asking the program itself (or kubectl), picked by `__vuvedu_custom_func` from the command path
// the completion script reached.
extern const std::string_view kBashCompletionFunc;

// `version`: the client block, then (unless --client) the server's, as text, JSON or YAML.
// `server_version`, when given, is used instead of asking the server.
std::unique_ptr<pcli::Command> NewVersionCmd(
    ClientOptionsPtr opts, std::optional<apiclient::version::VersionMessage> server_version = {});

// How the root finds and runs client plugins: a PATH lookup and a runner.
struct DefaultPluginHandler {
  std::function<std::optional<std::string>(const std::string& name)> look_path;
  std::function<int(const std::vector<std::string>& argv)> run;
};
DefaultPluginHandler NewDefaultPluginHandler();

// The names after the prefix "vuvedu-" of the executable files (any execute bit) in the PATH
// directories, distinct and sorted. Unreadable entries are skipped.
std::vector<std::string> ListAvailablePlugins();

}  // namespace vuvedu::commands
