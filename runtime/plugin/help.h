// How the host invoked the plugin, and the usage text that shows command lines the way the
// user typed them through the host ("qmv <group> <command> ...").
//
// The host sets QMV_CLI_INVOKED_GROUP, QMV_CLI_INVOKED_COMMAND and, when the invoked command is
// a plugin command mapped into the host's tree, QMV_CLI_COMMAND_MAPPED_FROM (the command's path
// in the plugin). PrintHelp reads them anew on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::runtime::plugin {

namespace cli = ::vuvedu::platform::cli;

// The host's command name, put in front of every command line shown in help.
inline constexpr std::string_view kHostCommand = "qmv";

class InvocationContext {
 public:
  InvocationContext(std::string group, std::string command, std::string mapped_path)
      : invoked_group_(std::move(group)),
        invoked_command_(std::move(command)),
        source_command_path_(std::move(mapped_path)) {}

  // The non-blank ones of group and command, joined by one blank.
  std::string CLIInvocationString() const;
  const std::string& MappedSourceCommandPath() const { return source_command_path_; }
  const std::string& InvokedCommandName() const { return invoked_command_; }

 private:
  std::string invoked_group_;
  std::string invoked_command_;
  std::string source_command_path_;
};

// The context from the environment; none when both the group and the command are empty.
std::optional<InvocationContext> GetInvocationContext();

// Compares a command with one word of a path.
using CommandMatch = bool (*)(const cli::Command& cmd, std::string_view word);
// True when the word is the command's name.
bool MatchName(const cli::Command& cmd, std::string_view word);

// The blank-separated words of a command path.
std::vector<std::string> SplitPath(std::string_view path);

// Follows `words` down from `cmd`, visiting children in name order. Returns the command found
// (or null) and its parent: no words give `cmd` and its parent; one word the first child that
// `match` accepts (none: null with `cmd` as parent); several words descend into the first child
// whose name is the first word (none: null and null).
std::pair<cli::Command*, cli::Command*> FindSubCommandByHierarchy(
    cli::Command* cmd, const std::vector<std::string>& words, CommandMatch match = MatchName);

// The names from the command the mapped path leads to (from the root; an empty path is the
// root) down to `cmd`, that command excluded. Error "fail to locate mapped command path '<p>'"
// when `cmd` does not lie below it.
errors::Result<std::vector<std::string>> HierarchyFromMappedCommandPath(
    std::string_view mapped_path, const cli::Command& cmd);

// The usage text of a command as the host shows it: Usage, Aliases, Examples, Available
// Commands, Flags, Global Flags, Additional help topics and the footer, with headings in bold
// when colour is on.
std::string PrintHelp(const cli::Command& cmd);

}  // namespace vuvedu::runtime::plugin
