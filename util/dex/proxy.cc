/*
 * Builds an HTTP handler that relays requests to a Dex server and sends the browser to the login
 * page when that server answers 500. Setup runs once: it resolves the target, picks a transport
 * and computes the login location. The returned handler then rewrites the outgoing URL, lets the
 * shared proxy fill in the response, and edits that response afterwards. A failed round trip goes
 * through the proxy's error callback instead.
 */
#include "util/dex/proxy.h"

#include <array>

#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/httpserver/reverse_proxy.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::dex {

namespace {

// The forwarding headers, which the Dex proxy neither passes on nor adds, in either direction.
constexpr std::array<std::string_view, 4> kForwarding = {"Forwarded", "X-Forwarded-For",
                                                         "X-Forwarded-Host", "X-Forwarded-Proto"};

void DropForwardingHeaders(http::Header& header) {
  for (auto name : kForwarding) header.erase(std::string(name));
}

// Drops or adds a slash at the seam as needed: "/vorn/" and "/api/dex/auth" give
// "/vorn/api/dex/auth", and so does "/vorn" with the same second part.
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  const bool a_slash = a.ends_with('/');
  const bool b_slash = b.starts_with('/');
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Joins path elements and cleans the result, dropping empty elements.
std::string JoinPath(std::string_view base, std::string_view element) {
  if (base.empty()) return security::CleanPath(element);
  return security::CleanPath(std::string(base) + "/" + std::string(element));
}

}  // namespace

errors::Result<httpserver::Handler> NewDexHTTPReverseProxy(const std::string& address,
                                                           const std::string& base_href,
                                                           const DexTLSConfig* tls) {
  const std::string with_scheme = DexServerAddressWithProtocol(address, tls);
  auto target = http::ParseURL(with_scheme);
  if (!target) return std::unexpected(target.error());
  // The base href replaces whatever path the address carried.
  target->path = base_href;

  http::RoundTripperPtr transport;
  if (tls != nullptr && !tls->disable_tls) {
    http::CurlOptions options;
    // An empty optional selects no proxy, which keeps proxy settings of the environment away from
    // this connection.
    options.proxy_func = [](const http::Request&) -> errors::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    transport = NewDexTransport(tls, std::move(options));
  } else {
    transport = std::make_shared<http::CurlTransport>();
  }
  const std::string login = JoinPath(base_href, "login") + "?has_sso_error=true";

  auto proxy = std::make_shared<const httpserver::ReverseProxy>(
      std::move(transport), [](http::Request& out) { DropForwardingHeaders(out.header); },
      [](const errors::Error& err, httpserver::Response& response) {
        // The 502 set here differs from the 500 tested in the handler, so this failure reaches the
        // client without a login redirect.
        log::Errorf("dex proxy: %v", err);
        response.status = 502;
      });

  // Target and login are captured by value because the handler outlives this call; copies of the
  // handler share one proxy object.
  return [target = *target, proxy, login](const httpserver::Request& request,
                                          httpserver::Response& response) {
    proxy->ServeHTTP(context::Background(), request, response, [&](http::Request& out) {
      // The request's path as it was sent (escapes kept), under the target's.
      out.url = target.scheme + "://" + target.host + SingleJoiningSlash(target.path, request.path);
      if (!request.query.empty()) out.url += "?" + request.query;
    });
    DropForwardingHeaders(response.header);
    if (response.status != 500) return;
    // The body has to be logged before it is cleared below.
    log::WithField("security", 2)
        .Error(gofmt::Sprintf("received error from dex: %s", response.body));
    response.body.clear();
    // Must match the emptied body, whatever length Dex's page had.
    response.header["Content-Length"] = {"0"};
    response.header["Location"] = {login};
    response.status = 303;
  };
}

}  // namespace vuvedu::dex
