/*
 * Decides which handler answers an HTTP request on the API port and connects the server's parts to
 * their routes. RegisterHTTPRoutes fills the switcher and the multiplexer; after that, Serve only
 * looks handlers up. The content-type check wraps the gateway route alone, so requests the
 * switcher catches earlier never meet it. TranslateGrpcCookieHeader acts on the way back, turning
 * tokens in gateway answers into a cookie. Several routes keep pointers or references into the
 * server, which therefore must outlive them.
 */
#include "server/http_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "pkg/apiclient/grpcweb.h"
#include "pkg/apiclient/session/session.h"
#include "server/badge/badge.h"
#include "server/compress.h"
#include "server/gateway.h"
#include "server/grpc_web.h"
#include "server/openapi.h"
#include "server/server.h"
#include "server/services.h"
#include "server/static_ui.h"
#include "util/gofmt/gofmt.h"
#include "util/healthz/healthz.h"
#include "util/http/http.h"
#include "util/log/log.h"
#include "util/swagger/swagger.h"

namespace vuvedu::server {

namespace sessionpkg = ::vuvedu::apiclient::session;

namespace {

std::string LowerText(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // from 0x80 up would give as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The methods whose answer is a session response, which carries the token the cookie takes.
bool AnswersSessionResponse(std::string_view full_method) {
  // The cookie hook picks the type to decode by method name alone; these asserts stop the build if
  // either method's response type changes.
  static_assert(
      std::is_same_v<decltype(sessionpkg::kCreate)::ResponseType, sessionpkg::SessionResponse>);
  static_assert(
      std::is_same_v<decltype(sessionpkg::kDelete)::ResponseType, sessionpkg::SessionResponse>);
  return full_method == sessionpkg::kCreate.full_name() ||
         full_method == sessionpkg::kDelete.full_name();
}

}  // namespace

void HandlerSwitcher::HandleURL(std::string path, httpserver::Handler handler) {
  // A second registration for the same path replaces the first, and the same goes for content
  // types below.
  url_handlers_.insert_or_assign(std::move(path), std::move(handler));
}

void HandlerSwitcher::HandleContentType(std::string type, httpserver::Handler handler) {
  content_type_handlers_.insert_or_assign(std::move(type), std::move(handler));
}

void HandlerSwitcher::Serve(const httpserver::Request& request,
                            httpserver::Response& response) const {
  if (auto it = url_handlers_.find(request.path); it != url_handlers_.end()) {
    it->second(request, response);
    return;
  }
  if (auto type = request.header.find("Content-Type"); type != request.header.end()) {
    // The first header value is compared whole, so "application/grpc-web+proto; charset=utf-8"
    // does not match and goes on to the multiplexer.
    if (auto it = content_type_handlers_.find(type->second.front());
        it != content_type_handlers_.end()) {
      it->second(request, response);
      return;
    }
  }
  mux_->Serve(request, response);
}

httpserver::Handler EnforceContentTypes(httpserver::Handler next, std::vector<std::string> types) {
  if (types.empty()) {
    // The flag is shared by all calls, so the warning appears once per process even if routes are
    // registered again.
    static std::once_flag warned;
    std::call_once(warned, [] {
      log::WithField("security", 3)
          .Warn(
              "Content-Type enforcement is disabled, which may make your API vulnerable to "
              "CSRF attacks");
    });
    return next;
  }
  std::set<std::string> allowed;
  for (const auto& t : types) allowed.insert(LowerText(t));
  return [allowed = std::move(allowed), next = std::move(next)](const httpserver::Request& request,
                                                                httpserver::Response& response) {
    // Only the exact method "GET" skips the check; HEAD and OPTIONS do not. With
    // "application/json" as the one allowed type, "Application/JSON" passes, while
    // "application/json; charset=utf-8" gets 415.
    if (request.method != "GET" &&
        !allowed.contains(LowerText(http::HeaderGet(request.header, "Content-Type")))) {
      response.status = 415;
      response.body = "Invalid content type";
      return;
    }
    next(request, response);
  };
}

std::function<errors::Status(const ForwardContext&, std::string_view)> TranslateGrpcCookieHeader(
    std::string base_href, bool secure) {
  return [base_href = std::move(base_href), secure](const ForwardContext& ctx,
                                                    std::string_view bytes) -> errors::Status {
    if (AnswersSessionResponse(ctx.handler.info.full_name)) {
      auto session = grpc::MessageTraits<sessionpkg::SessionResponse>::Decode(bytes);
      // A failed decode and a failed cookie both land in `set`, so the caller sees the same prefix
      // for either.
      errors::Status set =
          session ? http::SetTokenCookie(session->token, base_href, secure, ctx.response.header)
                  : errors::Status(std::unexpected(session.error()));
      if (!set) {
        return std::unexpected(
            gofmt::Errorf("error setting token cookie from session response: %w", set.error()));
      }
      // Session methods end here: the token in their own response decides the cookie, and a
      // renewed one in the metadata is ignored.
      return {};
    }
    if (auto it = ctx.header_metadata.find(kRenewTokenKey); it != ctx.header_metadata.end()) {
      // Unlike above, a failure here is passed on without the session prefix.
      return http::SetTokenCookie(it->second, base_href, secure, ctx.response.header);
    }
    return {};
  };
}

void RegisterHTTPRoutes(VuveDUServer& server) {
  const VuveDUServerOpts& opts = server.opts();
  HandlerSwitcher& switcher = server.http_switcher();
  httpserver::ServeMux& mux = server.router();

  // Shared ownership: the route's lambda holds a copy, which keeps the badge handler alive after
  // this function returns.
  auto badge = std::make_shared<badge::Handler>(opts.app_clientset, &server.settings_manager(),
                                                opts.namespace_, opts.application_namespaces);
  switcher.HandleURL("/api/badge", [badge](const httpserver::Request& r, httpserver::Response& w) {
    badge->ServeHTTP(r, w);
  });
  switcher.HandleContentType(std::string(apiclient::grpcweb::kContentType),
                             GRPCWebHandler(server.registry()));

  // Whether to compress is settled now, at registration. The reference to the options is used only
  // while this function runs.
  auto gzip = [&opts](httpserver::Handler h) {
    return opts.enable_gzip ? CompressHandler(std::move(h)) : h;
  };
  Gateway* gateway = &server.gateway();
  // The content-type check is outermost, so a refused request gets its 415 before compression or
  // the gateway is involved.
  mux.Handle("/api/",
             EnforceContentTypes(gzip([gateway](const httpserver::Request& r,
                                                httpserver::Response& w) { gateway->Serve(r, w); }),
                                 opts.content_types));
  swagger::ServeSwaggerUI(
      mux, [] { return OpenAPIDocument(APIMethods()); }, "/swagger-ui", opts.root_path);
  healthz::ServeHealthCheck(mux, [&server](const httpserver::Request& r) {
    return server.HealthCheck(r.context, r.query);
  });
  // getenv gives null when the variable is unset, and building a string from null is undefined,
  // hence the empty text.
  const char* path = std::getenv("PATH");
  // Without a handler no route is added, and requests for the download path fall to "/" below.
  if (auto download = DownloadHandler(path != nullptr ? path : "")) {
    mux.Handle(std::string(kDownloadPath), *download);
  }
  mux.Handle("/extensions.js", gzip([](const httpserver::Request&, httpserver::Response& w) {
               ServeExtensions(kUIExtensionsDir, w);
             }));
  auto ui = std::make_shared<StaticUI>(
      StaticUIOptions{.static_assets_dir = opts.static_assets_dir,
                      .base_href = opts.base_href,
                      .x_frame_options = opts.x_frame_options,
                      .content_security_policy = opts.content_security_policy,
                      .index_tree = nullptr,
                      .index_modified = std::nullopt});
  // The shortest pattern, so it takes whatever no other route matches.
  mux.Handle(
      "/", gzip([ui](const httpserver::Request& r, httpserver::Response& w) { ui->Serve(r, w); }));
}

}  // namespace vuvedu::server
