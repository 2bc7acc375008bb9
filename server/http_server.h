// The HTTP side of the API port: everything that is not native gRPC. Requests reach the root
// handler, a HandlerSwitcher, which looks at each one in this order:
//
//   1. an exact path of its own ("/api/badge", "/auth/logout"): that handler, whatever the
//      method and content type;
//   2. an exact content type ("application/grpc-web+proto", case included): the gRPC-web
//      bridge, whatever the path;
//   3. the path multiplexer, VuveDUServer::router(), with the routes RegisterHTTPRoutes adds:
//
//      "/api/"           the REST gateway: content-type check, compression, Gateway
//      "/swagger.json"   the OpenAPI document of the gateway's routes
//      "/swagger-ui"     the API reference page
//      "/healthz"        the server's health check
//      "/download/vuvedu-linux-amd64"  the program, when "vuvedu" is on the search path
//      "/extensions.js"  the UI extensions script
//      "/"               the static UI (which holds no UI of its own: see static_ui.h)
//
// Other parts add routes of their own to router() ("/auth/login", "/api/dex/", "/terminal",
// "/extensions/") or exact paths with HandleURL; patterns ending in "/" cover their subtree and
// the longest pattern wins, so the order of registration does not matter. Everything is
// registered before the port serves.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/httpserver/httpserver.h"

namespace vuvedu::server {

class VuveDUServer;
struct ForwardContext;

class HandlerSwitcher {
 public:
  explicit HandlerSwitcher(std::shared_ptr<httpserver::ServeMux> mux) : mux_(std::move(mux)) {}

  // Answers requests for exactly `path` (after the root path) before anything else.
  void HandleURL(std::string path, httpserver::Handler handler);
  // Answers requests whose whole "content-type" value is `type`, whatever their path.
  void HandleContentType(std::string type, httpserver::Handler handler);
  httpserver::ServeMux& mux() { return *mux_; }

  void Serve(const httpserver::Request& request, httpserver::Response& response) const;

 private:
  std::shared_ptr<httpserver::ServeMux> mux_;
  std::map<std::string, httpserver::Handler, std::less<>> url_handlers_;
  std::map<std::string, httpserver::Handler, std::less<>> content_type_handlers_;
};

// Adds the routes listed above to `server`'s switcher and router. Run once per run, after the
// services registered.
void RegisterHTTPRoutes(VuveDUServer& server);

// Refuses, with 415 "Invalid content type", every request whose method is not "GET" and whose
// whole "Content-Type" value, lower-cased, is not one of `types` (lower-cased once; parameters
// are not stripped, and a missing header counts as the empty text). Empty `types`: no check,
// and a warning that the check is off is logged once.
httpserver::Handler EnforceContentTypes(httpserver::Handler next, std::vector<std::string> types);

// The gateway's hook before a response message is written: a session response sets the token
// cookie from its token ("error setting token cookie from session response: %w" when that
// fails); otherwise a token that authentication renewed ("renew-token" in the call's header
// metadata) sets it. The cookie's path comes from `base_href`; it is Secure when `secure`.
std::function<errors::Status(const ForwardContext&, std::string_view)> TranslateGrpcCookieHeader(
    std::string base_href, bool secure);

}  // namespace vuvedu::server
