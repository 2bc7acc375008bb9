// How commands obtain their API client, with core mode in front of it.
//
//   auto client = headless::NewClientOrDie(*opts, cmd);   // ends the program on failure
//   auto apps = client->NewApplicationClientOrDie();
//
// Core mode (the `core` option, or a local context whose server entry is marked core) runs
// the API server inside this process. This build has no in-process API server: asking for core
// mode is answered with an error that says so.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::headless {

namespace cli = ::vuvedu::platform::cli;

// Whether core mode is asked for: the `core` option, else the `core` switch of the server entry
// of the local context named by the options' `context` (the current one when empty). Errors:
// "error reading local config: %w", "error resolving context: %w".
errors::Result<bool> CoreModeRequested(const apiclient::ClientOptions& opts);

// Without core mode: changes nothing and returns a shutdown function that does nothing. With
// core mode it would start the in-process API server and point the options at it; this build
// answers with the error "core mode is not available: this build has no in-process API server
// (use --server to reach a running one)".
errors::Result<std::function<void()>> MaybeStartLocalServer(const context::Context& ctx,
                                                            apiclient::ClientOptions& opts,
                                                            std::string_view kube_context);

// The only way commands obtain an API client: MaybeStartLocalServer with the command's context
// and its `context` flag (when given on the command line), then apiclient::NewClient with the
// Kubernetes port forward of util/kube (used by --port-forward). Either failure is logged at
// fatal level and ends the program with status 1.
std::shared_ptr<apiclient::Client> NewClientOrDie(apiclient::ClientOptions& opts,
                                                  const cli::Command& cmd);

}  // namespace vuvedu::headless
