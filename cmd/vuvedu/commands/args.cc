/*
 * Ends a command whose argument check failed, after printing its help.
 */
#include "cmd/vuvedu/commands/args.h"

#include "util/process/exit.h"

namespace vuvedu::commands {

void HelpUnless(platform::cli::Command& cmd, bool ok) {
  if (ok) return;
  cmd.Help();
  process::Exit(1);
}

}  // namespace vuvedu::commands
