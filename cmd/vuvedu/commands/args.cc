#include "cmd/vuvedu/commands/args.h"

#include <cstdlib>

namespace vuvedu::commands {

void HelpUnless(platform::cli::Command& cmd, bool ok) {
  if (ok) return;
  cmd.Help();
  std::exit(1);
}

}  // namespace vuvedu::commands
