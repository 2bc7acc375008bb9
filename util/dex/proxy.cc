#include "util/dex/proxy.h"

#include <algorithm>
#include <array>

#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/log/log.h"
#include "util/security/security.h"

namespace vuvedu::dex {

namespace {

// Headers that belong to one connection, and forwarding headers, which the proxy neither
// passes on nor adds.
constexpr std::array<std::string_view, 13> kDropped = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade",
                                                       "Content-Length",
                                                       "Forwarded",
                                                       "X-Forwarded-For",
                                                       "X-Forwarded-Host"};

void DropHopHeaders(http::Header& header) {
  // Headers the Connection header names are connection-level too.
  for (const auto& value : [&] {
         auto it = header.find("Connection");
         return it == header.end() ? std::vector<std::string>{} : it->second;
       }()) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string name = value.substr(start, comma == std::string::npos ? comma : comma - start);
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (!name.empty()) header.erase(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (auto name : kDropped) header.erase(std::string(name));
  header.erase("X-Forwarded-Proto");
}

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
  target->path = base_href;

  http::RoundTripperPtr transport;
  if (tls != nullptr && !tls->disable_tls) {
    http::CurlOptions options;
    options.proxy_func = [](const http::Request&) -> errors::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    transport = NewDexTransport(tls, std::move(options));
  } else {
    transport = std::make_shared<http::CurlTransport>();
  }
  const std::string login = JoinPath(base_href, "login") + "?has_sso_error=true";

  return [target = *target, transport, login](const httpserver::Request& request,
                                              httpserver::Response& response) {
    // The request's path as it was sent (escapes kept), under the target's.
    std::string url =
        target.scheme + "://" + target.host + SingleJoiningSlash(target.path, request.path);
    if (!request.query.empty()) url += "?" + request.query;
    http::Request upstream{.method = request.method, .url = url, .header = request.header};
    DropHopHeaders(upstream.header);
    upstream.header.erase("Host");
    if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
      upstream.body = request.body;
    }
    auto answer = transport->RoundTrip(upstream);
    if (!answer) {
      log::Errorf("dex proxy: %v", answer.error());
      response.status = 502;
      return;
    }
    response.header = std::move(answer->header);
    DropHopHeaders(response.header);
    if (answer->status != 500) {
      response.status = answer->status;
      response.body = std::move(answer->body);
      return;
    }
    log::WithField("security", 2)
        .Error(gofmt::Sprintf("received error from dex: %s", answer->body));
    response.header["Content-Length"] = {"0"};
    response.header["Location"] = {login};
    response.status = 303;
  };
}

}  // namespace vuvedu::dex
