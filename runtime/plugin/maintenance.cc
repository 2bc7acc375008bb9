// The plugin root's hidden maintenance commands.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "platform/cli/markdown.h"
#include "runtime/plugin/help.h"
#include "runtime/plugin/lint/lint.h"
#include "runtime/plugin/plugin.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::runtime::plugin {
namespace {

using cli::Args;
using cli::Command;

// Shared start of the maintenance commands; the caller adds the run function. A hidden command
// still runs when named, but is left out of help and of the generated pages.
std::unique_ptr<Command> Hidden(std::string use, std::string short_description) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->hidden = true;
  return cmd;
}

// Places `copy` in the host tree under `top` at the entry's destination path, making the
// missing intermediate commands; stops when two levels are missing.
void MapCommand(Command& top, std::unique_ptr<Command> copy, const CommandMapEntry& entry) {
  // With "gitops apps" and an empty host tree, the first pass makes a bare gitops under top, and
  // the second attaches the copy to it as apps.
  std::vector<std::string> words = SplitPath(entry.destination_command_path);
  for (size_t k = 1; k <= words.size(); ++k) {
    std::vector<std::string> prefix(words.begin(), words.begin() + k);
    auto [found, parent] = FindSubCommandByHierarchy(&top, prefix);
    // If the last word is found as well, the loop ends with nothing placed and the copy is
    // dropped, so the first entry to claim a path keeps it.
    if (found) continue;
    if (!parent) return;
    if (k < words.size()) {
      auto step = std::make_unique<Command>();
      step->use = words[k - 1];
      parent->AddCommand(std::move(step));
      continue;
    }
    // The source may be hidden, as the plugin root is once an earlier entry has mapped it; its
    // copy must still get a page.
    copy->hidden = false;
    // Only the last word remains, so argument text from the source, such as APPNAME, is lost.
    copy->use = words[k - 1];
    if (!entry.description.empty()) copy->short_description = entry.description;
    if (!entry.aliases.empty()) {
      // The new name leads the list: apps with the alias a gives apps, a. Without aliases in the
      // entry, the copy keeps those of its source.
      copy->aliases = {words[k - 1]};
      copy->aliases.insert(copy->aliases.end(), entry.aliases.begin(), entry.aliases.end());
    }
    parent->AddCommand(std::move(copy));
    return;
  }
}

// Documents the tree above `cmd`, which must therefore have a parent. The work is done on clones,
// so the running command tree is not rearranged.
errors::Status GenerateDocs(Command& cmd, const PluginDescriptor& descriptor, std::string dir) {
  if (dir.empty()) dir = kDefaultDocsDir;
  const std::string message = gofmt::Sprintf(
      "error reading docs output directory '%v', make sure directory exists or provide docs "
      "output directory as input value to '--docs-dir' flag",
      dir);
  struct stat info {};
  // The directory is not created here. A failed stat adds the system's reason to the message; a
  // path that exists but is no directory gives the message alone.
  if (stat(dir.c_str(), &info) != 0) {
    return errors::Fail("{}: stat {}: {}", message, dir, std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return errors::Fail(errors::Error(message));

  Command top;
  top.use = "qmv";
  top.short_description = "The main QMV CLI";
  top.disable_auto_gen_tag = true;
  Command* root = top.AddCommand(cmd.Parent()->Clone());

  // Sorted as a copy, because the descriptor is const. Descending order puts "app get" before
  // "app" and the empty root path last, so a nested command claims its destination before its
  // parent does.
  std::vector<CommandMapEntry> entries = descriptor.command_map;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.source_command_path > b.source_command_path;
  });
  for (const auto& entry : entries) {
    Command* source = FindSubCommandByHierarchy(root, SplitPath(entry.source_command_path)).first;
    if (!source) continue;
    // The source stays where it was, so a mapped app is also documented under the plugin's own
    // name unless the root gets hidden.
    MapCommand(top, source->Clone(), entry);
    // Hidden even when MapCommand found the destination taken and placed nothing.
    if (source == root) root->hidden = true;
  }

  cli::MarkdownOptions options;
  // Page names start with the host's name, so vuvedu_app.md becomes qmv_vuvedu_app.md, while
  // qmv_vuvedu.md stays as it is.
  options.link_handler = [](std::string_view link) {
    return link.starts_with("qmv") ? std::string(link) : "qmv_" + std::string(link);
  };
  if (auto st = cli::GenMarkdownTree(top, dir, options); !st) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("error generating docs %q", st.error().message())));
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> NewDescribeCmd(std::string_view description) {
  auto cmd = Hidden("describe", "Describes the plugin");
  // The closure owns a copy of the text, so the view need not outlive this call.
  cmd->run = [text = std::string(description)](Command& c, const Args&) -> errors::Status {
    c.OutOrStdout() << text << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewVersionCmd(std::string_view version) {
  auto cmd = Hidden("version", "Version the plugin");
  cmd->run = [text = std::string(version)](Command& c, const Args&) -> errors::Status {
    c.OutOrStdout() << text << "\n";
    return {};
  };
  return cmd;
}

// Works through the pointer at run time and writes to the descriptor: blank aliases and
// descriptions in the command map are filled from the real commands, and values already set are
// kept.
std::unique_ptr<Command> NewInfoCmd(PluginDescriptor* descriptor) {
  auto cmd = Hidden("info", "Plugin info");
  cmd->run = [descriptor](Command& c, const Args&) -> errors::Status {
    Command* root = c.Root();
    for (auto& entry : descriptor->command_map) {
      if (entry.source_command_path.empty()) continue;
      auto found = root->Find(SplitPath(entry.source_command_path));
      // Leftover words mean that only part of the path matched, as when "app nosuch" stops at app;
      // such an entry is left as it is.
      if (!found || !found->second.empty()) continue;
      if (entry.aliases.empty()) entry.aliases = found->first->aliases;
      if (entry.description.empty()) entry.description = found->first->short_description;
    }
    auto info = DescriptorJSON(*descriptor);
    info["pluginRuntimeVersion"] = kPluginRuntimeVersion;
    info["binaryArch"] = "amd64";
    c.OutOrStdout() << info.dump() << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewLintCmd() {
  auto cmd = Hidden("lint", "Lint the command structure built with the command-line framework");
  cmd->long_description =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when "
      "annotated with 'no-lint'";
  // A failed lint concerns the tree, not how the command was called, so usage text would not help.
  cmd->silence_usage = true;
  cmd->run = [](Command& c, const Args&) -> errors::Status {
    auto runner = lint::NewCommandLinter(&c);
    if (!runner) return errors::Fail(runner.error());
    // Run must come before Output, which prints what Run collected; a passing tree prints nothing.
    if (runner->Run()) return {};
    runner->Output();
    return errors::Fail("linting of the command structure of \"{}\" failed",
                        c.Parent() ? c.Parent()->use : c.use);
  };
  return cmd;
}

std::unique_ptr<Command> NewGenerateDocsCmd(const PluginDescriptor* descriptor) {
  auto cmd = Hidden("generate-docs",
                    "Generate the command-line framework's documentation for all subcommands");
  // The flag writes through a raw pointer into this string, and the run closure shares ownership
  // to keep it alive after this function returns.
  auto dir = std::make_shared<std::string>();
  cmd->Flags().StringVarP(dir.get(), "docs-dir", "d", kDefaultDocsDir,
                          "destination for docs output");
  cmd->run = [descriptor, dir](Command& c, const Args&) -> errors::Status {
    return GenerateDocs(c, *descriptor, *dir);
  };
  return cmd;
}

std::unique_ptr<Command> NewPostInstallCmd(const PluginDescriptor* descriptor) {
  auto cmd = Hidden("post-install", "Run post install configuration for a plugin");
  cmd->long_description = cmd->short_description;
  cmd->silence_usage = true;
  // The hook is read when the command runs, so one set after the plugin was built is used. Having
  // no hook counts as success.
  cmd->run = [descriptor](Command&, const Args&) -> errors::Status {
    return descriptor->post_install_hook ? descriptor->post_install_hook() : errors::Status{};
  };
  return cmd;
}

}  // namespace vuvedu::runtime::plugin
