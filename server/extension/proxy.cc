/*
 * Turns one backend's URL, headers and connection settings into a ready reverse proxy. NewProxy
 * parses the URL, builds a transport from the options of NewTransportOptions, and hands it over
 * with two callbacks: one points each outgoing request at the backend, the other turns a failure
 * into an empty answer. The request callback outlives the call, so it captures copies of the
 * origin, host and headers.
 */
#include "server/extension/proxy.h"

#include <algorithm>

#include "pkg/apiclient/client_options.h"
#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/httpserver/reverse_proxy.h"
#include "util/log/log.h"

namespace vuvedu::server::extension {

namespace {

constexpr std::chrono::seconds kTLSHandshakeTimeout{10};

// Whole seconds, at least one (libcurl's keep-alive settings count in seconds).
std::chrono::seconds CeilSeconds(std::chrono::nanoseconds d) {
  // Rounds up, so 1.5 s becomes 2 s; zero and negative durations become 1 s.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

void AnswerProxyError(const errors::Error& err, httpserver::Response& response) {
  const bool silent = errors::Is(err, http::ErrServerSilent());
  log::Error(gofmt::Sprintf("proxy extension backend error: %v", err));
  response.status = silent ? 504 : 502;
  // Drops anything already placed in the response, so nothing of a failed backend answer is left
  // beside the error status.
  response.header.clear();
  response.body.clear();
}

}  // namespace

http::CurlOptions NewTransportOptions(const ProxyConfig& config, bool tls,
                                      std::chrono::seconds response_timeout) {
  const ProxyConfig c = ApplyProxyConfigDefaults(config);
  http::CurlOptions options;
  auto dial = std::chrono::duration_cast<std::chrono::milliseconds>(c.connection_timeout.value);
  // libcurl bounds the TCP connection and the TLS handshake together.
  if (tls) dial += kTLSHandshakeTimeout;
  // The cast cuts a dial time-out under a millisecond to 0; the floor of 1 ms keeps the bound
  // positive.
  options.connect_timeout = std::max(dial, std::chrono::milliseconds(1));
  options.keep_alive = CeilSeconds(c.keep_alive.value);
  options.max_idle_connections = static_cast<int>(std::max<int64_t>(c.max_idle_connections, 0));
  options.idle_connection_timeout = CeilSeconds(c.idle_connection_timeout.value);
  options.expect_continue_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::max(response_timeout, std::chrono::seconds(1));
  // Connect directly, whatever the environment says about proxies.
  options.proxy_func = [](const http::Request&) -> errors::Result<std::optional<std::string>> {
    // An empty optional is a success that means no proxy, not an error.
    return std::optional<std::string>();
  };
  return options;
}

errors::Result<std::shared_ptr<const httpserver::ReverseProxy>> NewProxy(
    const std::string& url, const std::vector<Header>& headers, const ProxyConfig& config,
    std::chrono::seconds response_timeout) {
  auto parsed = http::ParseURL(url);
  if (!parsed)
    return std::unexpected(gofmt::Errorf("failed to parse proxy URL: %w", parsed.error()));
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return std::unexpected(errors::Error(gofmt::Sprintf(
        "failed to parse proxy URL: parse %q: the URL needs a scheme and a host", url)));
  }
  auto transport = std::make_shared<http::CurlTransport>(
      NewTransportOptions(config, parsed->scheme == "https", response_timeout));
  const std::string origin = parsed->scheme + "://" + parsed->host;
  return std::make_shared<const httpserver::ReverseProxy>(
      std::move(transport),
      [origin, host = parsed->host, headers](http::Request& out) {
        // out.url holds the path and query of the prepared request.
        out.url = origin + out.url;
        out.header["Host"] = {host};
        // Removal comes before the configured headers are set, so an Authorization header from the
        // configuration still reaches the backend while the caller's does not.
        for (const char* name : {"Authorization", "Cookie", apiclient::kAccessTokenKey}) {
          out.header.erase(name);
        }
        for (const auto& h : headers) out.header[h.name] = {h.value};
      },
      AnswerProxyError);
}

}  // namespace vuvedu::server::extension
