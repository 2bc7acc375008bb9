// The cluster, application, project, repository, credential-template, certificate and GnuPG key
// commands under a root with the global flags, as the plugin attaches them.
#include <memory>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/appset.h"
#include "cmd/vuvedu/commands/cluster.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "cmd/vuvedu/commands/project.h"
#include "cmd/vuvedu/commands/repo.h"

int main(int argc, char** argv) {
  using namespace vuvedu;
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
  initialize::AddGlobalFlags(root, *opts, "text");
  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  return root.Execute() ? 0 : 1;
}
