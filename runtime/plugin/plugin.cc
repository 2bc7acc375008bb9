/*
 * Turns a descriptor into a command root and runs it. NewPlugin fills in defaults, validates, and
 * only then builds the root and attaches the maintenance commands. Execute spreads the target
 * annotation just before running, so commands added after construction receive it too. The
 * verbosity is one variable for the whole process, shared by all plugin roots.
 */
#include "runtime/plugin/plugin.h"

#include "runtime/plugin/help.h"

namespace vuvedu::runtime::plugin {
namespace {

int32_t& VerbosityStorage() {
  static int32_t verbosity = 0;
  return verbosity;
}

std::unique_ptr<cli::Command> NewRootCmd(PluginDescriptor* descriptor) {
  std::string display_name = descriptor->name;
  for (const auto& entry : descriptor->command_map) {
    // An entry with an empty source stands for the root itself; if there are several, the last one
    // wins. Only the displayed name changes, not `use`.
    if (entry.source_command_path.empty()) display_name = entry.destination_command_path;
  }
  auto root = std::make_unique<cli::Command>();
  root->use = descriptor->name;
  root->short_description = descriptor->description;
  root->aliases = descriptor->aliases;
  root->annotations[std::string(cli::kCommandDisplayNameAnnotation)] = display_name;
  root->disable_auto_gen_tag = true;
  root->SetUsageFunc(PrintHelp);
  root->AddCommand(NewDescribeCmd(descriptor->description));
  root->AddCommand(NewVersionCmd(descriptor->version));
  root->AddCommand(NewInfoCmd(descriptor));
  return root;
}

}  // namespace

void Plugin::AddCommands(std::unique_ptr<cli::Command> cmd) { cmd_->AddCommand(std::move(cmd)); }

errors::Status Plugin::Execute() {
  PropagateTargetAnnotation(*cmd_);
  return cmd_->Execute();
}

errors::Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor* descriptor) {
  // Defaults go first because validation judges the completed descriptor; the caller's object
  // stays changed even if validation then fails.
  ApplyDefaultConfig(*descriptor);
  if (auto st = ValidatePlugin(*descriptor); !st) {
    return errors::Fail("invalid PluginDescriptor specified: {}", st.error().message());
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->cmd_ = NewRootCmd(descriptor);
  plugin->cmd_->AddCommand(NewLintCmd());
  plugin->cmd_->AddCommand(NewGenerateDocsCmd(descriptor));
  plugin->cmd_->AddCommand(NewPostInstallCmd(descriptor));
  plugin->cmd_->PersistentFlags().Int32Var(
      &VerbosityStorage(), "verbose", 0,
      "Sets the log level between 0 to 9 for this command invocation.");
  return plugin;
}

// A command with its own target keeps it and hands that value on to its descendants.
void PropagateTargetAnnotation(cli::Command& cmd) {
  if (cli::Command* parent = cmd.Parent()) {
    auto target = parent->annotations.find("target");
    if (target != parent->annotations.end() && !cmd.annotations.count("target")) {
      cmd.annotations["target"] = target->second;
    }
  }
  // Children not built yet get it when they are.
  for (cli::Command* child : cmd.Children()) {
    child->WhenLoaded([](cli::Command& c) { PropagateTargetAnnotation(c); });
  }
}

int32_t Verbosity() { return VerbosityStorage(); }

}  // namespace vuvedu::runtime::plugin
