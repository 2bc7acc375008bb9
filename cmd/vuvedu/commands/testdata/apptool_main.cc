// The cluster, application, application set, project, repository, credential-template,
// certificate, GnuPG key, session, context, account, completion and version commands under a
// root with the global flags, as the plugin attaches them.
#include <memory>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/account.h"
#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/appset.h"
#include "cmd/vuvedu/commands/cluster.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "cmd/vuvedu/commands/login.h"
#include "cmd/vuvedu/commands/project.h"
#include "cmd/vuvedu/commands/repo.h"
#include "cmd/vuvedu/commands/root.h"

// Builds the command tree, gives it the process arguments and turns the outcome into an exit code:
// 0 when Execute succeeds, 1 otherwise. The tests run this program as a child process, so that
// code is part of what they can observe.
int main(int argc, char** argv) {
  using namespace vuvedu;
  // One options object is shared by the commands that take options and by the global flags added
  // below, so they all work on the same settings.
  auto opts = std::make_shared<apiclient::ClientOptions>();
  platform::cli::Command root;
  root.use = "vuvedu";
  root.AddCommand(initialize::InitCommand(commands::NewClusterCommand(
      opts, std::make_shared<kube::LoadingRules>(kube::DefaultLoadingRules()))));
  root.AddCommand(initialize::InitCommand(commands::NewApplicationCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewAppSetCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewRepoCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewRepoCredsCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewProjectCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewCertCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewGPGCommand(opts)));
  // Completion, login, relogin, logout and context are attached without InitCommand, unlike the
  // other commands here; keep that difference when adding or moving a command.
  root.AddCommand(commands::NewCompletionCommand());
  root.AddCommand(initialize::InitCommand(commands::NewVersionCmd(opts)));
  root.AddCommand(commands::NewLoginCommand(opts));
  root.AddCommand(commands::NewReloginCommand(opts));
  root.AddCommand(commands::NewLogoutCommand(opts));
  root.AddCommand(commands::NewContextCommand(opts));
  root.AddCommand(initialize::InitCommand(commands::NewConfigureCommand(opts)));
  root.AddCommand(initialize::InitCommand(commands::NewAccountCommand(opts)));
  initialize::AddGlobalFlags(root, *opts, "text");
  // Skips argv[0], so the first element is the subcommand name.
  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  return root.Execute() ? 0 : 1;
}
