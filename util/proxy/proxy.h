// A repository's proxy settings handed to a child process or to an HTTP client.
//
// A repository may name a proxy URL and a no-proxy list. External tools get them as
// environment entries:
//
//   exec::Cmd cmd{.program = "helm", .args = {...}, .env = env};
//   cmd.env = proxy::UpsertEnv(cmd, repo.proxy, repo.no_proxy);
//
// and the program's own HTTP clients as a callback that picks the proxy of each request:
//
//   auto pick = proxy::GetCallback(repo.proxy, repo.no_proxy);
//   auto url = pick(&request);   // nullopt: connect directly
//
// The no-proxy list is comma-separated; each entry, optionally followed by ":port", is "*"
// (nothing is proxied), an IP address, a CIDR range ("10.0.0.0/8"), or a host name that
// matches itself and its subdomains ("example.com"; ".example.com" and "*.example.com" match
// subdomains only). "localhost" and loopback addresses are never proxied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/exec/exec.h"
#include "util/http/http.h"
#include "util/http/url.h"

namespace vuvedu::proxy {

// The environment `cmd` should get so that the tools it runs use `proxy`:
//   - `proxy` empty: the command's environment unchanged (an inherited HTTP_PROXY stays);
//   - otherwise the command's environment (the process's own when the command inherits it)
//     without any http_proxy, https_proxy or no_proxy entry in any letter case, followed by
//     "http_proxy=<proxy>", "https_proxy=<proxy>" and "no_proxy=<noProxy>" (the last one also
//     when `no_proxy` is empty).
// The caller stores the result into the command.
std::optional<std::vector<std::string>> UpsertEnv(const exec::Cmd& cmd, std::string_view proxy,
                                                  std::string_view no_proxy);

// Picks the proxy for a request: nullopt to connect directly, or an error when the proxy
// settings forbid the request. Called with no request, it returns the configured proxy.
using Callback =
    std::function<errors::Result<std::optional<http::URL>>(const http::Request* request)>;

// The proxy selection of a repository:
//   - `proxy` empty: the process's HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case
//     forms), read now;
//   - otherwise `proxy` for http and https requests, except those `no_proxy` excludes.
// Requests of other schemes go direct. A proxy without a scheme is read as "http://" followed
// by it; a proxy that is not a URL means no proxy. Called with no request, the callback
// returns `proxy` parsed as a URL (or the parse error).
Callback GetCallback(std::string_view proxy, std::string_view no_proxy);

// The proxy settings of the process environment, as read by GetCallback with an empty proxy.
struct Config {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Set when the program runs as a CGI script (REQUEST_METHOD is set): a client request can
  // then inject HTTP_PROXY through its "Proxy:" header, so HTTP_PROXY is refused.
  bool cgi = false;
};
Config FromEnvironment();

// The proxy that `config` gives for a request to `url`: nullopt for none.
errors::Result<std::optional<http::URL>> ProxyForURL(const Config& config, const http::URL& url);

}  // namespace vuvedu::proxy
