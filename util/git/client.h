// The HTTP client for a repository host's API (the GitHub API of GitHub App credentials).
//
//   auto client = git::GetRepoHTTPClient("https://api.github.example.com", repo.insecure,
//                                        creds, repo.proxy, repo.no_proxy);
//   http::Request req{.url = "https://api.github.example.com/app/installations"};
//   auto resp = client->RoundTrip(req);   // a 302 comes back as the response
//
// The client:
//   - gives every request VUVEDU_GIT_REQUEST_TIMEOUT (a duration read once, default 15s;
//     0 means no limit);
//   - follows no redirect: a redirect response is the response;
//   - opens a connection of its own for every request (no keep-alive);
//   - picks the proxy of each request with proxy::GetCallback(proxy, no_proxy);
//   - trusts, for a host with certificates stored in the TLS certificate directory, exactly
//     those certificates instead of the system's roots; with `insecure`, any server;
//   - presents the client certificate of GenericHTTPSCreds that have one. A certificate and
//     key that do not form a pair are logged at error level ("Could not load Client
//     Certificate: ...") and the client presents none.
// The client may be used from several threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "util/duration/duration.h"
#include "util/git/creds.h"
#include "util/http/http.h"

namespace vuvedu::git {

http::RoundTripperPtr GetRepoHTTPClient(std::string_view repo_url, bool insecure,
                                        const std::shared_ptr<const Creds>& creds,
                                        std::string_view proxy_url, std::string_view no_proxy);

// VUVEDU_GIT_REQUEST_TIMEOUT, read on first use (bad values are logged and give 15s).
duration::Duration GitRequestTimeout();

}  // namespace vuvedu::git
