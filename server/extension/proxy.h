// The reverse proxy of one backend service of an extension.
//
//   auto proxy = extension::NewProxy("https://metrics:8443", svc.headers, config.proxy_config);
//   (*proxy)->ServeHTTP(ctx, prepared_request, response);
//
// The outgoing request goes to the service URL's scheme and host (its path is not used) with
// the request's own path and query, and "Host" set to the service's host. The caller's
// credentials never reach the backend: "Authorization", "Cookie" and the core-mode access
// token header are removed. Then each configured header is set, replacing any value of that
// name. Each proxy keeps its own pool of backend connections, shared by all its requests.
//
// Failures: a backend that cannot be reached (or answers with something that is not HTTP)
// gives 502 with an empty body; one that was reached but sends nothing for the response
// time-out gives 504 with an empty body. Both log the cause at error level.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/extension/config.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::httpserver {
class ReverseProxy;
}

namespace vuvedu::server::extension {

// How long a backend that was reached may send nothing before its request is answered 504.
inline constexpr std::chrono::seconds kDefaultResponseTimeout{30};

// The connection settings of NewProxy's pool: the dial time-out (plus a 10 s TLS handshake
// bound for "https" backends), TCP keep-alive, the idle connections kept and how long, a 1 s
// expect-continue wait, no outbound HTTP proxy, and the response time-out.
http::CurlOptions NewTransportOptions(const ProxyConfig& config, bool tls,
                                      std::chrono::seconds response_timeout);

// A proxy to the service at `url` with the configured `headers`; zero `config` settings take
// their defaults (ApplyProxyConfigDefaults). Error: "failed to parse proxy URL: <why>" (also
// for a URL without scheme or host).
errors::Result<std::shared_ptr<const httpserver::ReverseProxy>> NewProxy(
    const std::string& url, const std::vector<Header>& headers, const ProxyConfig& config,
    std::chrono::seconds response_timeout = kDefaultResponseTimeout);

}  // namespace vuvedu::server::extension
