// What the instance commands share: their help printer, the host context and client they work
// with, and their exits.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/kubeclient/client.h"
#include "pkg/utils/plugin_context.h"
#include "platform/cli/command.h"
#include "runtime/config/types/client_config.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::plugin::instance {

using cli::kInterruptedExitStatus;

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
// Ends a run handler: an error goes through CheckError, success returns an empty status.
errors::Status Finish(const errors::Status& st);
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

// Prints the rows of a list command in its `output` format: a table through `print_table` for
// "" or "table"; for "json" or "yaml" a list of each row's `to_json`. Any other format is the
// error "unknown output format: <output>".
template <typename Rows, typename PrintTable, typename ToJSON>
errors::Status PrintRows(const Rows& rows, const std::string& output, PrintTable print_table,
                         ToJSON to_json) {
  if (output.empty() || output == "table") {
    print_table(rows, std::cout);
    return {};
  }
  if (output == "json" || output == "yaml") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) list.push_back(to_json(row));
    return cli::PrintResourceList(list, output, false);
  }
  return errors::Fail("unknown output format: {}", output);
}

}  // namespace vuvedu::plugin::instance
