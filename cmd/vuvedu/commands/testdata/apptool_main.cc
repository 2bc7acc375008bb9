// The application commands under a root with the global flags, as the plugin attaches them.
#include <memory>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"

int main(int argc, char** argv) {
  using namespace vuvedu;
  auto opts = std::make_shared<apiclient::ClientOptions>();
  platform::cli::Command root;
  root.use = "vuvedu";
  root.AddCommand(initialize::InitCommand(commands::NewApplicationCommand(opts)));
  initialize::AddGlobalFlags(root, *opts, "text");
  root.SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  return root.Execute() ? 0 : 1;
}
