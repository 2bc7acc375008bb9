// `admin dashboard`: the whole API server with its web endpoints inside the command's process,
// against the cluster of the command's connection flags, until SIGINT or SIGTERM.
//
//   vuvedu admin dashboard --port 9090 --address 127.0.0.1 --kubeconfig ~/.kube/prod
//
// The server runs as in core mode (headless::MaybeStartLocalServer): authentication, TLS and
// RBAC enforcement off, so it answers only callers that hold the process's random access
// token. The command's own client sends it as a header; a browser gets it as an HttpOnly,
// SameSite=Strict cookie by opening, once, the URL printed on standard error, which carries the
// token in its query. The server's port forwards to the cluster's Redis and repository server
// go through the same connection flags as the server itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::cli {
class DeferredClientConfig;
}

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

struct DashboardConfig {
  int Port = 8080;
  std::string Address = "localhost";
  std::shared_ptr<apiclient::ClientOptions> ClientOpts;
  // The connection flags of the command.
  std::shared_ptr<::vuvedu::cli::DeferredClientConfig> ClientConfig;
  // The kube context named with --context; empty when the flag was not given.
  std::string Context;
};

class dashboard {
 public:
  // Starts the in-process API server and returns its shutdown function (which may be empty).
  using StartFunc = std::function<errors::Result<std::function<void()>>(
      const context::Context& ctx, apiclient::ClientOptions& opts, std::string_view kube_context,
      int port, const std::string& address,
      std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config)>;

  StartFunc startLocalServer;

  // Writes "starting dashboard" on standard error (with a warning first when `Address` is not
  // a loopback address, as the dashboard serves plain HTTP), starts the server with core mode
  // switched on, prints "Vorn CD UI is available at http://%s:%d" (the port listened on, which
  // for port 0 is the free one taken) on standard output and the
  // browser's sign-in URL on standard error, then waits for SIGINT or SIGTERM (or the end of
  // `ctx`), shuts the server down and writes "signal received, shutting down dashboard" and
  // "clean shutdown". Error: "could not start dashboard: %w".
  errors::Status Run(const context::Context& ctx, const DashboardConfig& config) const;
};

// A dashboard whose server is headless::MaybeStartLocalServer with browser access.
dashboard NewDashboard();

// Whether every address `address` names is a loopback one ("localhost", 127.0.0.0/8, ::1). A
// name that does not resolve counts as not loopback.
bool IsLoopbackAddress(const std::string& address);

// `dashboard` with the connection flags, `--port` (8080) and `--address` ("localhost").
std::unique_ptr<pcli::Command> NewDashboardCommand(std::shared_ptr<apiclient::ClientOptions> opts);

}  // namespace vuvedu::commands::admin
