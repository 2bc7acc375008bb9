/*
 * Builds the help text of the instance commands and turns failures into process exits. UseLine
 * feeds InstancePrintHelp, while Finish and ActiveContextOrExit send their errors through
 * CheckError. OpenNamespaceSession differs: it returns its errors to the caller instead of ending
 * the program.
 */
#include "cmd/plugin/vuvedu/instance/support.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/cli/fatal.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"

namespace vuvedu::plugin::instance {

using platform::cli::Command;

// Only the first occurrence of the name is swapped: with name "list" and display name "ls", "list
// NAME" becomes "ls NAME". A use text without the name stays as it is.
std::string UseLine(const Command& cmd) {
  std::string line = cmd.use;
  std::string name = cmd.Name();
  if (size_t pos = line.find(name); pos != std::string::npos) {
    line.replace(pos, name.size(), cmd.DisplayName());
  }
  if (cmd.HasParent()) line = cmd.Parent()->CommandPath() + " " + line;
  if (cmd.HasAvailableSubCommands()) {
    line += " [command]";
  } else if (cmd.HasAvailableFlags() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

void InstancePrintHelp(const Command& cmd, std::ostream& out) {
  if (!cmd.short_description.empty()) out << cmd.short_description << "\n\n";
  if (!cmd.long_description.empty()) out << cmd.long_description << "\n\n";
  out << "Usage:\n  qmv " << UseLine(cmd) << "\n\n";
  if (!cmd.example.empty()) out << "Examples:\n" << cmd.example << "\n\n";
  // Only the command's own flags: the plugin's global flags are not listed.
  platform::cli::FlagSet own = cmd.LocalFlags();
  if (own.HasAvailableFlags()) out << "Flags:\n" << own.FlagUsages() << "\n";
  if (cmd.HasSubCommands()) {
    out << "Available Commands:\n";
    for (const Command* sub : cmd.Commands()) {
      if (sub->hidden || !sub->IsAvailableCommand()) continue;
      out << gofmt::Sprintf("  %-15s %s\n", sub->Name(), sub->short_description);
    }
    out << "\n";
  }
  out.flush();
}

void ExitIfInterrupted() {
  if (auto err = context::InterruptContext().Err()) {
    cli::Fatal(kInterruptedExitStatus, "interrupted: ", err->message());
  }
}

void CheckError(const errors::Error* err) {
  if (err == nullptr) return;
  // Tested before the shared check because cancelled work can surface as an ordinary error, which
  // would otherwise end with the shared status.
  if (context::InterruptContext().Done()) cli::Fatal(kInterruptedExitStatus, err->message());
  cli::CheckError(*err);
}

errors::Status Finish(const errors::Status& st) {
  if (!st) CheckError(&st.error());
  return {};
}

void ExitDeclined() {
  // Both the C and the C++ output buffers are emptied, so earlier text gets out however
  // process::Exit ends the run.
  std::fflush(stdout);
  std::cout.flush();
  process::Exit(1);
}

types::Context ActiveContextOrExit() {
  auto ctx = utils::GetActiveContext();
  // Must not return on failure, since the next line dereferences the result.
  CheckError(ctx);
  return *ctx;
}

errors::Result<NamespaceSession> OpenNamespaceSession(const context::Context& ctx,
                                                      const types::Context& host) {
  auto plugin = utils::NewAndCheckHQZContext(host, utils::kScopeNamespace);
  if (!plugin)
    return std::unexpected(gofmt::Errorf("get current context failed: %w", plugin.error()));
  NamespaceSession session;
  // The cast relies on kScopeNamespace having been requested above. The session takes ownership
  // here, so a client failure below also frees the context.
  session.context.reset(static_cast<utils::NamespacePluginContext*>(plugin->release()));
  auto client = kubeclient::NewClient(ctx, session.context->base.kube_config_path,
                                      session.context->base.name, {});
  if (!client) return std::unexpected(client.error());
  session.client = std::move(*client);
  return session;
}

}  // namespace vuvedu::plugin::instance
