// HTTP to the API server: TLS, credentials, proxies, time-outs, cancellation and the
// client-side rate limit of one RestConfig.
//
// Most code uses the REST client (rest.h) on top of this; the transport is public for the
// pieces that speak raw HTTP to the API server (streams, health checks).
//
//   auto transport = kube::Transport::New(config);
//   auto response = (*transport)->Do(ctx, {.method = "GET", .path = "/version"});
//
// Credentials: a bearer token (or token file, re-read on every request), basic auth, a client
// certificate, or an exec plugin whose credential is cached until it expires and refreshed once
// when the server answers 401. Impersonation headers follow the config.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/config.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

struct HttpRequest {
  std::string method = "GET";
  // Path and query below the config's host ("/api/v1/namespaces/x/pods?limit=5").
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overrides the config's time-out when non-zero; streams ignore both.
  std::chrono::nanoseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The credentials of one request.
struct RequestCredentials {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cert;  // client certificate and key (from the config or the exec plugin), PEM
  std::string key;
};

// The parts of a config's host URL.
struct ServerAddress {
  std::string scheme;  // "https" when the host names none
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the host names none
  std::string prefix;  // path prefix without trailing "/"
};
ServerAddress ParseServerAddress(const std::string& url);

class Transport {
 public:
  // Checks the config (a host is required; certificate files must be readable) and prepares the
  // connection pool. Errors name the bad setting.
  static errors::Result<std::shared_ptr<Transport>> New(const RestConfig& config);
  ~Transport();

  // Sends a request and reads the whole answer. Transport failures (refused connection, TLS
  // failure, time-out, cancellation) are errors; any HTTP status is a response.
  errors::Result<HttpResponse> Do(const context::Context& ctx, const HttpRequest& request);

  // Sends a request and hands the answer over as it arrives: `on_status` once with the status
  // and headers (returning false stops), then `on_data` with each piece of the body (returning
  // false stops). Returns when the body ends, a callback stops it, or `ctx` ends (then the
  // context's error). The body of a non-2xx answer is read whole and passed to on_data too.
  errors::Status Stream(
      const context::Context& ctx, const HttpRequest& request,
      const std::function<bool(int status, const std::map<std::string, std::string>&)>& on_status,
      const std::function<bool(std::string_view)>& on_data);

  // Waits for the rate limiter (immediately when the limit is off). Fails when ctx ends. With
  // the request about to be sent, the wait is reported to the rate-limiter metric hook.
  errors::Status Throttle(const context::Context& ctx, const HttpRequest* request = nullptr);

  const RestConfig& config() const;
  const ServerAddress& address() const;
  // The URL of a path on the server ("https://host:port/prefix" + path).
  std::string URL(std::string_view path) const;
  // What the transport adds to a request (authorization, impersonation and user agent headers,
  // the client certificate), for clients that open their own connections (websockets).
  errors::Result<RequestCredentials> Credentials(const context::Context& ctx);
  // Called after a 401 so that the next request fetches a fresh exec credential.
  void InvalidateCredentials();

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::kube
