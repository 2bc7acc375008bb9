// Process entry of the plugin: start-up in order, the command tree, and the exit status.
//
// Start-up: the plugin logger and the colour decision are set up, the tunables fixed for the
// process are read (ReadStartupTunables), VUVEDU_OPTS is parsed (a malformed value ends the
// process with status 1), the descriptor gets this build's version, the log settings are
// registered to be applied before every command, the plugin root is built
// (an invalid descriptor ends the process with status 1), the instance family and then the
// Vorn CD families are attached, the global flags are declared, and the command line runs.
// A command line that fails in the framework (unknown command, bad flags or arguments, a
// handler's error) ends with status 1; commands that end through the shared error check exit
// with 20 from inside.
#pragma once

#include <memory>

#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"
#include "runtime/plugin/descriptor.h"

namespace vuvedu::plugin {

namespace cli = ::vuvedu::platform::cli;

// The plugin's descriptor: name "vuvedu", description "VuveDU instance operations", group
// "Manage"; Main fills in the version and build identifier before anything reads it.
runtime::plugin::PluginDescriptor& Descriptor();

// The plugin version of this build.
inline constexpr std::string_view kPluginVersion = "v1.2.0";

// Attaches the Vorn CD command families to `root`, all sharing one ClientOptions record and each
// built only when needed (commands::Families), and declares the global flags on it as persistent
// flags.
void SetVuveDUCommands(cli::Command& root);

// Turns the Vorn CD `version` command into `server-version`: the use line becomes
// "server-version" and every "version" in its short and long descriptions and its examples
// becomes "server-version". Its flags are unchanged.
std::unique_ptr<cli::Command> CustomVuveDUVersionCommand(std::unique_ptr<cli::Command> version);

// Reads the environment tunables that are fixed for the process's life: the largest gRPC
// message of the API, repository-server and plugin clients (VUVEDU_GRPC_MAX_SIZE_MB) and the
// watch buffer size (VUVEDU_WATCH_API_BUFFER_SIZE). A bad value is warned about here, before
// any command runs and whatever the command, and the default is kept.
void ReadStartupTunables();

// Runs the program with the process's command line, then ends the process with its exit status
// (process::Exit): it does not return.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace vuvedu::plugin
