// The pod terminal: an interactive shell in a running container of one of an application's
// pods, over a websocket. The HTTP server mounts it at "/terminal" behind the session check and
// the exec feature switch:
//
//   auto terminal = application::NewTerminalHandler({.service = &app_service, ...});
//   router.Handle("/terminal", protect(terminal->WithFeatureFlagMiddleware(get_settings)));
//
// A request names the pod, container, application, project, the pod's namespace and the
// application's namespace in its query (and may ask for a shell). After the checks (plain HTTP
// answers: 400, 401, 403, 404, 500) the connection becomes a websocket of JSON text messages
//
//   {"operation": "stdin" | "resize" | "stdout", "data": "...", "rows": 0, "cols": 0}
//
// and a Kubernetes exec of the shell runs with a terminal: "stdin" goes to the shell, "resize"
// sets its window, the shell's output comes back as "stdout". The allowed shells are tried in
// order until one runs (or only the asked one, when it is allowed). Before every client message
// is passed on, the caller's token is verified again (authentication on) and the rights "get"
// on applications and "create" on exec are checked: a token that no longer verifies, or that the
// session manager renewed, gets a reconnect notice and then {"Code": 1}, and its input is no
// longer passed on; a right withdrawn gets "Permission denied" and the session ends. The session
// also ends when the shell ends, the client goes, sends a message it should not, or the server
// shuts down; the websocket is pinged every 5 seconds meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::settings {
struct VuveDUSettings;
}
namespace vuvedu::session {
class TokenVerifier;
}

namespace vuvedu::server::application {

class Server;

struct TerminalOptions {
  // The application service: applications from its informer cache, the resource tree, the
  // destination cluster's configuration, namespaces and RBAC.
  const Server* service = nullptr;
  // Shells in order of preference (the settings' "exec.shells" as the server started).
  std::vector<std::string> allowed_shells;
  // Verifies the caller's token again before each message (unused with disable_auth).
  ::vuvedu::session::TokenVerifier* session_manager = nullptr;
  bool disable_auth = false;
};

using SettingsSource =
    std::function<errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>>()>;
// A route that knows its caller (the claims under session::kClaimsKey), as the session check
// hands requests on.
using TerminalRoute =
    std::function<void(const context::Context&, const httpserver::Request&, httpserver::Response&)>;

class TerminalHandler {
 public:
  virtual ~TerminalHandler() = default;
  // Runs the terminal for one request (see the file comment); returns when it has ended.
  virtual void ServeHTTP(const context::Context& ctx, const httpserver::Request& request,
                         httpserver::Response& response) = 0;
  // ServeHTTP behind the feature switch, read from `settings` on every request: unreadable
  // settings answer 400 "Failed to get settings", "exec.enabled" off 404 with no body.
  virtual TerminalRoute WithFeatureFlagMiddleware(SettingsSource settings) = 0;
};

std::shared_ptr<TerminalHandler> NewTerminalHandler(TerminalOptions options);

}  // namespace vuvedu::server::application
