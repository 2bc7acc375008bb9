// The plugin root: the command under which every command of a QMV plugin hangs.
//
//   static plugin::PluginDescriptor descriptor{...};
//   auto p = plugin::NewPlugin(&descriptor);        // validates, builds the root
//   if (!p) runtime::log::Fatal(&p.error(), "");
//   (*p)->AddCommands(instance::NewCommand());
//   (*p)->Cmd().SetArgs({argv + 1, argv + argc});
//   return (*p)->Execute() ? 0 : 1;
//
// The root is named after the descriptor (or shows itself under the destination path of a
// command-map entry for the root), uses the host's usage text (PrintHelp), declares the
// persistent flag `verbose`, and carries six hidden commands:
//   describe       prints the descriptor's description
//   version        prints the descriptor's version
//   info           prints the descriptor and the build facts as one line of JSON
//   lint           checks the tree against the host's vocabulary
//   generate-docs  writes Markdown for the tree as the host shows it (--docs-dir, -d)
//   post-install   runs the descriptor's post-install hook
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"
#include "runtime/plugin/descriptor.h"
#include "util/errors/errors.h"

namespace vuvedu::runtime::plugin {

namespace cli = ::vuvedu::platform::cli;

// The version of this plugin runtime recorded in `info` (empty: not recorded by the build).
inline constexpr std::string_view kPluginRuntimeVersion = "";
// The documentation directory used when --docs-dir is empty.
inline constexpr std::string_view kDefaultDocsDir = "docs/cli/commands";

class Plugin {
 public:
  // The root command; owned by the plugin.
  cli::Command& Cmd() { return *cmd_; }

  // Adds commands to the root, in order.
  void AddCommands(std::unique_ptr<cli::Command> cmd);
  template <typename... Cmds>
  void AddCommands(std::unique_ptr<cli::Command> first, Cmds&&... rest) {
    AddCommands(std::move(first));
    (AddCommands(std::forward<Cmds>(rest)), ...);
  }

  // Copies the "target" annotation down the tree, then runs the command line set on the root.
  // Returns the framework's error (already printed unless the command silences it).
  errors::Status Execute();

 private:
  friend errors::Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor* descriptor);
  Plugin() = default;

  std::unique_ptr<cli::Command> cmd_;
};

// Applies the descriptor's defaults, validates it and builds the plugin root. `descriptor` must
// outlive the plugin (`info` completes its command map). Error: "invalid PluginDescriptor
// specified: <messages>".
errors::Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor* descriptor);

// The hidden maintenance commands, as NewPlugin attaches them.
std::unique_ptr<cli::Command> NewDescribeCmd(std::string_view description);
std::unique_ptr<cli::Command> NewVersionCmd(std::string_view version);
std::unique_ptr<cli::Command> NewInfoCmd(PluginDescriptor* descriptor);
std::unique_ptr<cli::Command> NewLintCmd();
std::unique_ptr<cli::Command> NewGenerateDocsCmd(const PluginDescriptor* descriptor);
std::unique_ptr<cli::Command> NewPostInstallCmd(const PluginDescriptor* descriptor);

// Copies the "target" annotation from each command to its descendants that have none.
void PropagateTargetAnnotation(cli::Command& cmd);

// The value of the root's persistent `verbose` flag (accepted and otherwise unused).
int32_t Verbosity();

}  // namespace vuvedu::runtime::plugin
