#include "cmd/plugin/vuvedu/entry.h"

#include "cmd/plugin/vuvedu/instance/instance.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "cmd/vuvedu/commands/root.h"
#include "cmpserver/apiclient/clientset.h"
#include "common/common.h"
#include "common/version.h"
#include "pkg/apiclient/apiclient.h"
#include "reposerver/apiclient/clientset.h"
#include "runtime/component/color.h"
#include "runtime/log/log.h"
#include "runtime/plugin/plugin.h"
#include "util/cli/interrupt.h"
#include "util/config/flags.h"
#include "util/log/log.h"
#include "util/process/exit.h"

namespace vuvedu::plugin {
namespace {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

runtime::plugin::PluginDescriptor& Descriptor() {
  static runtime::plugin::PluginDescriptor descriptor{
      .name = "vuvedu",
      .description = "VuveDU instance operations",
      .group = "Manage",
  };
  return descriptor;
}

std::unique_ptr<cli::Command> CustomVuveDUVersionCommand(std::unique_ptr<cli::Command> version) {
  version->use = "server-version";
  version->short_description = ReplaceAll(version->short_description, "version", "server-version");
  version->long_description = ReplaceAll(version->long_description, "version", "server-version");
  version->example = ReplaceAll(version->example, "version", "server-version");
  return version;
}

void SetVuveDUCommands(cli::Command& root) {
  // One record for every family; it lives as long as the commands that capture it.
  auto client_options = std::make_shared<apiclient::ClientOptions>();
  root.AddCommand(commands::NewCompletionCommand());
  root.AddLazyCommand({.use = "server-version",
                       .short_description = "Print server-version information",
                       .build = [client_options] {
                         return initialize::InitCommand(
                             CustomVuveDUVersionCommand(commands::NewVersionCmd(client_options)));
                       }});
  for (auto& family : commands::Families(client_options)) root.AddLazyCommand(std::move(family));

  initialize::AddGlobalFlags(root, *client_options, "text");
}

void ReadStartupTunables() {
  apiclient::MaxGRPCMessageSize();
  reposerver::apiclient::MaxGRPCMessageSize();
  cmpserver::apiclient::MaxGRPCMessageSize();
  common::WatchAPIBufferSize();
}

void Main(int argc, char** argv) {
  runtime::log::Root();
  component::ColorEnabled();
  ReadStartupTunables();
  if (auto st = config::LoadFlags(); !st) log::Fatal(st.error().message());

  runtime::plugin::PluginDescriptor& descriptor = Descriptor();
  descriptor.version = std::string(kPluginVersion);
  descriptor.build_sha = common::CurrentBuild().git_commit.substr(0, 7);
  cli::Command::OnInitialize(config::InitConfig);

  auto plugin = runtime::plugin::NewPlugin(&descriptor);
  if (!plugin) runtime::log::Fatal(&plugin.error(), "");

  (*plugin)->Cmd().AddLazyCommand({.use = "instance",
                                   .short_description = "Vuvedu Instance Operations",
                                   .build = instance::NewInstanceCommand});

  SetVuveDUCommands((*plugin)->Cmd());

  (*plugin)->Cmd().SetArgs(std::vector<std::string>(argv + 1, argv + argc));
  // The commands run under a context that a stop signal ends in core mode; a command that
  // returns after it ended reports the signal.
  (*plugin)->Cmd().SetContext(::vuvedu::cli::CommandContext());
  bool ok = static_cast<bool>((*plugin)->Execute());
  // In-process servers and the server-side parts of a command keep their tasks until the
  // process ends: a return from main would destroy what they use under them. A command that
  // returns after a stop signal ended it reports the signal (the status it forced).
  process::Exit(ok ? 0 : 1);
}

}  // namespace vuvedu::plugin
