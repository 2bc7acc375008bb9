/*
 * Builds the help text of a plugin command so that its command lines match what the user typed
 * through the host. The environment says which host command was invoked and which plugin command
 * it stands for. That plugin path is looked up from the root of the tree, and the names between it
 * and the current command are appended to the host's words. Without a mapped path the command's
 * own use line and path are shown instead.
 */
#include "runtime/plugin/help.h"

#include <cstdlib>

#include "runtime/component/color.h"

namespace vuvedu::runtime::plugin {
namespace {

// Unset and empty come out the same. The check is needed because building a std::string from null
// is undefined.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Leaves blank pieces out altogether, so callers can pass an empty part without getting a double
// blank. The pieces kept are not trimmed.
std::string JoinNonBlank(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) {
    if (IsBlank(piece)) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

bool HasMappedPath(const std::optional<InvocationContext>& ic) {
  return ic && !ic->MappedSourceCommandPath().empty();
}

// Suppose the host's "manage inst" maps to the plugin's "instance". For the child with use "list
// [ID]" the chain is {"list"} and the result "manage inst list [ID]". For "instance [flags]"
// itself the chain is empty and the result is "manage inst [flags]".
std::string ExtendedUseLine(const cli::Command& cmd, const std::optional<InvocationContext>& ic) {
  if (!HasMappedPath(ic)) return cmd.UseLine();
  auto chain = HierarchyFromMappedCommandPath(ic->MappedSourceCommandPath(), cmd);
  std::string invocation = ic->CLIInvocationString();
  // When the mapped path does not lead to this command, the line falls back to the host's words
  // alone.
  if (!chain) return invocation;
  const std::string name = cmd.Name();
  const bool use_starts_with_name = cmd.use.starts_with(name);
  if (!chain->empty()) {
    // The last name in the chain is this command's own, so it is replaced by the whole use line to
    // show the arguments as well.
    if (use_starts_with_name) chain->back() = cmd.use;
    std::string out = invocation;
    for (const auto& word : *chain) out += " " + word;
    return out;
  }
  return use_starts_with_name ? invocation + cmd.use.substr(name.size()) : invocation;
}

std::string ExtendedCommandPath(const cli::Command& cmd,
                                const std::optional<InvocationContext>& ic) {
  return HasMappedPath(ic) ? ic->CLIInvocationString() : cmd.CommandPath();
}

// A display name annotation wins over the host's name. The host's name is used only when the chain
// is empty, which means this is the mapped command itself and not one below it.
std::string AliasLine(const cli::Command& cmd, const std::optional<InvocationContext>& ic) {
  std::string name = cmd.Name();
  auto display = cmd.annotations.find(std::string(cli::kCommandDisplayNameAnnotation));
  if (display != cmd.annotations.end()) {
    name = display->second;
  } else if (HasMappedPath(ic)) {
    auto chain = HierarchyFromMappedCommandPath(ic->MappedSourceCommandPath(), cmd);
    if (chain && chain->empty()) name = ic->InvokedCommandName();
  }
  for (const auto& alias : cmd.aliases) name += ", " + alias;
  return name;
}

}  // namespace

std::string InvocationContext::CLIInvocationString() const {
  return JoinNonBlank({invoked_group_, invoked_command_});
}

std::optional<InvocationContext> GetInvocationContext() {
  std::string group = Env("QMV_CLI_INVOKED_GROUP");
  std::string command = Env("QMV_CLI_INVOKED_COMMAND");
  // A mapped path alone does not make a context; there would be no host words to show.
  if (group.empty() && command.empty()) return std::nullopt;
  return InvocationContext(std::move(group), std::move(command),
                           Env("QMV_CLI_COMMAND_MAPPED_FROM"));
}

bool MatchName(const cli::Command& cmd, std::string_view word) { return cmd.Name() == word; }

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(' ', start);
    if (end == std::string_view::npos) end = path.size();
    // Leading, trailing and repeated blanks give empty stretches, which are skipped: "a  b" yields
    // "a" and "b".
    if (end > start) words.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::pair<cli::Command*, cli::Command*> FindSubCommandByHierarchy(
    cli::Command* cmd, const std::vector<std::string>& words, CommandMatch match) {
  if (words.empty()) return {cmd, cmd->Parent()};
  // Names are matched on the children as they stand; only the one found is built.
  if (words.size() == 1) {
    for (cli::Command* child : cmd->Children()) {
      // The caller's match applies to the last word only. The words before it are compared with
      // the command's name.
      if (match(*child, words[0])) {
        child->Load();
        return {child, cmd};
      }
    }
    return {nullptr, cmd};
  }
  for (cli::Command* child : cmd->Children()) {
    if (child->Name() == words[0]) {
      child->Load();
      // The search commits to the first child with this name and does not go back to try a later
      // sibling if the rest of the path fails.
      return FindSubCommandByHierarchy(child, {words.begin() + 1, words.end()}, match);
    }
  }
  return {nullptr, nullptr};
}

errors::Result<std::vector<std::string>> HierarchyFromMappedCommandPath(
    std::string_view mapped_path, const cli::Command& cmd) {
  // The const is cast away because the search loads the commands it finds and returns them as
  // mutable pointers.
  auto* root = const_cast<cli::Command*>(cmd.Root());
  const cli::Command* start = root;
  if (!mapped_path.empty()) start = FindSubCommandByHierarchy(root, SplitPath(mapped_path)).first;
  std::vector<std::string> names;
  const cli::Command* c = &cmd;
  // Climbs from the command towards the root, putting each name in front so that the list reads
  // from top to bottom. If the path was not found, start is null; the climb then ends at the root,
  // which differs from it, and the error follows.
  while (c != start && c->Parent()) {
    names.insert(names.begin(), c->Name());
    c = c->Parent();
  }
  if (c != start) return errors::Fail("fail to locate mapped command path '{}'", mapped_path);
  return names;
}

std::string PrintHelp(const cli::Command& cmd) {
  using component::Bold;
  // Read once, so that all sections of one help text describe the same invocation.
  const auto ic = GetInvocationContext();
  std::string out = Bold("Usage:") + "\n";
  if (cmd.Runnable()) out += "  " + JoinNonBlank({kHostCommand, ExtendedUseLine(cmd, ic)}) + "\n";
  if (cmd.HasAvailableSubCommands()) {
    // Separates the two usage lines, and is needed only when the command can both run and hold
    // subcommands.
    if (cmd.Runnable()) out += "\n";
    out += "  " + JoinNonBlank({kHostCommand, ExtendedCommandPath(cmd, ic), "[command]"}) + "\n";
  }
  if (!cmd.aliases.empty()) out += "\n" + Bold("Aliases:") + "\n  " + AliasLine(cmd, ic) + "\n";
  if (cmd.HasExample()) out += "\n" + Bold("Examples:") + "\n  " + cmd.example + "\n";
  if (cmd.HasAvailableSubCommands()) {
    out += "\n" + Bold("Available Commands:") + "\n";
    for (cli::Command* child : cmd.Children()) {
      if (!child->IsAvailableCommand()) continue;
      out += "  " + cli::Rpad(child->Name(), child->NamePadding()) + " " +
             child->short_description + "\n";
    }
  }
  if (cmd.HasAvailableLocalFlags()) {
    out += "\n" + Bold("Flags:") + "\n" +
           cli::TrimTrailingWhitespaces(cmd.LocalFlags().FlagUsages()) + "\n";
  }
  if (cmd.HasAvailableInheritedFlags()) {
    out += "\n" + Bold("Global Flags:") + "\n" +
           cli::TrimTrailingWhitespaces(cmd.InheritedFlags().FlagUsages()) + "\n";
  }
  if (cmd.HasHelpSubCommands()) {
    out += "\n" + Bold("Additional help topics:") + "\n";
    for (cli::Command* child : cmd.Children()) {
      if (!child->IsAdditionalHelpTopicCommand()) continue;
      out += "  " + cli::Rpad(child->CommandPath(), child->CommandPathPadding()) + " " +
             child->short_description + "\n";
    }
  }
  if (cmd.HasAvailableSubCommands()) {
    // A command path that already begins with the host's name gets no second one, as the empty
    // piece is dropped when joining. The blank in the prefix keeps a name that merely starts with
    // the same letters from matching.
    std::string_view host =
        cmd.CommandPath().starts_with(std::string(kHostCommand) + " ") ? "" : kHostCommand;
    out += "\nUse \"" + JoinNonBlank({host, ExtendedCommandPath(cmd, ic), "[command] --help"}) +
           "\" for more information about a command.\n";
  }
  return out;
}

}  // namespace vuvedu::runtime::plugin
