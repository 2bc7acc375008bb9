// What the instance commands share: their help printer, the host context and client they work
// with, and their exits.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "pkg/kubeclient/client.h"
#include "pkg/utils/plugin_context.h"
#include "platform/cli/command.h"
#include "runtime/config/types/client_config.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::plugin::instance {

// The exit status of a command ended by an interrupt (Ctrl-C).
inline constexpr int kInterruptedExitStatus = 130;

// Writes the family's help for `cmd` to `out`.
void InstancePrintHelp(const platform::cli::Command& cmd, std::ostream& out);
// The usage line: the use text under the display name, prefixed by the parent's path, with
// " [command]" or " [flags]".
std::string UseLine(const platform::cli::Command& cmd);

// Ends the program through the shared error check (status 20) when `err` is set; an error
// that comes from an interrupt ends it with kInterruptedExitStatus instead.
void CheckError(const errors::Error* err);
template <typename T>
void CheckError(const errors::Result<T>& result) {
  if (!result) CheckError(&result.error());
}
// Ends the program with kInterruptedExitStatus when the user pressed Ctrl-C.
void ExitIfInterrupted();
// A declined confirmation: status 1, no further output.
[[noreturn]] void ExitDeclined();

// The host tool's active HQZ context; its failure ends the command (status 20).
types::Context ActiveContextOrExit();

// The namespace context of `host` and a client bound to it under `ctx`.
struct NamespaceSession {
  std::unique_ptr<utils::NamespacePluginContext> context;
  std::unique_ptr<kubeclient::Client> client;
};
// Resolves `host` as a namespace context ("get current context failed: %w") and builds its
// client.
errors::Result<NamespaceSession> OpenNamespaceSession(const context::Context& ctx,
                                                      const types::Context& host);

}  // namespace vuvedu::plugin::instance
