// Argument checks shared by the commands: a command called with the wrong arguments prints its
// help and ends the program with status 1.
//
//   HelpUnless(cmd, args.size() == 2);
#pragma once

#include "platform/cli/command.h"

namespace vuvedu::commands {

// Prints `cmd`'s help and exits with status 1 unless `ok`.
void HelpUnless(platform::cli::Command& cmd, bool ok);

// HelpUnless for commands that take exactly one argument.
inline void RequireOneArg(platform::cli::Command& cmd, const platform::cli::Args& args) {
  HelpUnless(cmd, args.size() == 1);
}

}  // namespace vuvedu::commands
