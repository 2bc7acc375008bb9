// Shell completion scripts for a command tree.
//
// The scripts are generated from the tree as it stands: subcommand names and aliases, flag names
// (long and short) with their help texts, and each command's argument words (`valid_args`, plus
// whatever `valid_args_function` answers at generation time). A command path is named by its
// words joined with "_" (`tool_app_get`).
//
//   cli::GenBashCompletion(root, std::cout, custom_bash);   // source <(tool completion bash)
//
// Bash: the script keeps the shell variables `cur` (the word being completed), `prev`, `cword`
// (index of `cur` in COMP_WORDS), `c` (same as cword) and `last_command` (the path
// of the command reached, e.g. "tool_app_get"). It offers the subcommands and argument words of
// `last_command` (or its flags, for a word starting with "-"); when none matches it calls the
// function `__<root>_custom_func` if that is defined, which may fill `COMPREPLY`.
//
// Candidate words are data, never shell text: the script offers them through its function
// `__<root>_offer TEXT`, which adds each line of TEXT that begins with `cur` to `COMPREPLY`,
// quoted so that the shell reads it back as the same word, without expanding or running any of
// it. Custom functions offer words they got from elsewhere (a server, another program) the same
// way: `__<root>_offer "$out"`, never `compgen -W "$out"`.
//
// Zsh loads the bash script through bashcompinit. Fish and PowerShell offer the same words with
// their descriptions; fish's argument lists are written so that fish takes each word literally.
#pragma once

#include <iosfwd>
#include <string_view>

#include "platform/cli/command.h"

namespace vuvedu::platform::cli {

// `custom` is inserted verbatim before the generated functions (it usually defines
// `__<root>_custom_func`).
errors::Status GenBashCompletion(Command& root, std::ostream& out, std::string_view custom = "");
errors::Status GenZshCompletion(Command& root, std::ostream& out, std::string_view custom = "");
errors::Status GenFishCompletion(Command& root, std::ostream& out);
errors::Status GenPowerShellCompletion(Command& root, std::ostream& out);

}  // namespace vuvedu::platform::cli
