// The shared layer of the Git hosting-service REST clients (bitbucketcloud.h, platform/github,
// ...): where each service's public API lives, how a client authenticates, the transport it uses
// unless given one, how it asks for an answer, and how it follows pages without end.
//
//   scm::Auth auth = scm::Auth::Basic("user", "app-password");
//   auto answer = scm::GetJSON(*transport, ctx, base + "/repositories/team/repo", auth);
//   if (!answer && scm::IsNotFound(answer.error())) ...
//
//   // Stored credentials go only to the service's own API:
//   if (scm::OnPublicEndpoint(scm::Service::kBitbucketCloud, base_url)) ...
//
//   // Pages: at most kMaxPages are followed, so a service that always names a next page ends.
//   auto status = scm::FollowPages("repositories of acme", 1, [&](int page) -> errors::Result<int>
//   {
//     auto answer = scm::Send(*transport, {.url = ListURL(page), .ctx = ctx}, auth);
//     if (!answer) return std::unexpected(answer.error());
//     ...
//     return scm::NextPage(http::HeaderGet(answer->header, "Link"));   // 0: the last page
//   });
//
// Tests point a service's public endpoint at a fake for the life of one object:
//
//   scm::ScopedEndpointOverride fake(scm::Service::kBitbucketCloud, "http://127.0.0.1:4711/2.0");
//
// Errors never show a credential: URLs are redacted, and answers are quoted only through the
// service's own error message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/tls/tls.h"

namespace vuvedu::platform::scm {

// The hosting services whose public API the clients know.
enum class Service { kBitbucketCloud, kGitHub, kGitLab, kAzureDevOps };

// The public API base URL of a service, or its test override:
//   kBitbucketCloud "https://api.bitbucket.org/2.0", kGitHub "https://api.github.com",
//   kGitLab "https://gitlab.com/api/v4", kAzureDevOps "https://dev.azure.com".
std::string PublicEndpoint(Service service);

// Whether `url` has the scheme and host (with the port, a default one counting as absent) of
// the service's public endpoint: the one place where credentials stored for the service may go.
// False for a text that is no absolute URL.
bool OnPublicEndpoint(Service service, std::string_view url);

// Replaces a service's public endpoint while the object lives (tests only; one at a time per
// service).
class ScopedEndpointOverride {
 public:
  ScopedEndpointOverride(Service service, std::string url);
  ~ScopedEndpointOverride();
  ScopedEndpointOverride(const ScopedEndpointOverride&) = delete;
  ScopedEndpointOverride& operator=(const ScopedEndpointOverride&) = delete;

 private:
  Service service_;
};

// How a client's requests authenticate.
struct Auth {
  enum class Kind { kNone, kBasic, kBearer, kToken, kHeader };
  Kind kind = Kind::kNone;
  std::string username;
  std::string password;
  std::string token;
  std::string header_name;  // kHeader only

  static Auth None() { return {}; }
  static Auth Basic(std::string username, std::string password) {
    return {.kind = Kind::kBasic, .username = std::move(username), .password = std::move(password)};
  }
  // An empty token sends no credential at all.
  static Auth Bearer(std::string token) {
    return {.kind = Kind::kBearer, .token = std::move(token)};
  }

  // "Authorization: token <token>" (GitHub, Gitea); an empty token sends nothing.
  static Auth Token(std::string token) { return {.kind = Kind::kToken, .token = std::move(token)}; }
  // "<name>: <value>" (GitLab's "PRIVATE-TOKEN"); an empty value sends nothing.
  static Auth Header(std::string name, std::string value) {
    return {.kind = Kind::kHeader, .token = std::move(value), .header_name = std::move(name)};
  }

  // Sets the kind's header ("Authorization", or header_name); nothing for kNone and an empty
  // token or value.
  void Apply(http::Header& header) const;
};

// The transport the clients use unless given one: libcurl with the program's time-outs (connect,
// silence, body size), keeping connections for reuse, shared.
http::RoundTripperPtr DefaultTransport();

// Replaces what DefaultTransport returns while the object lives (tests only, one at a time):
// the way tests make the clients trust a fake's authority.
class ScopedTransportOverride {
 public:
  explicit ScopedTransportOverride(http::RoundTripperPtr transport);
  ~ScopedTransportOverride();
  ScopedTransportOverride(const ScopedTransportOverride&) = delete;
  ScopedTransportOverride& operator=(const ScopedTransportOverride&) = delete;
};

// Settings of a transport of its own (a host with extra trusted authorities, a test).
struct TransportOptions {
  // Verification, trusted authorities, client certificate (util/tls); default: the system's.
  tls::ClientConfig tls;
  // How long the server may send nothing before a request fails (http::ErrServerSilent());
  // zero for http::kIdleTimeout. Whole seconds.
  std::chrono::seconds idle_timeout{0};
};

// A new libcurl transport as DefaultTransport's, with `options`.
http::RoundTripperPtr NewTransport(const TransportOptions& options);

// Sends `request` with `auth` applied (and "Accept: application/json" unless the request names
// one) and returns the whole answer when its status is 2xx. Failures as GetJSON's: the
// transport's error under "<METHOD> <url>", or "<METHOD> <url>: <status> <reason>[: <service
// message>]", NotFound for 404. The URL is redacted in every error.
errors::Result<http::Response> Send(http::RoundTripper& transport, http::Request request,
                                    const Auth& auth);

// GETs `url` and decodes the JSON answer. A status other than 2xx fails with
// "GET <url>: <status> <reason>" and the service's own error message when the answer carries
// one ("error.message", "message"), with the code NotFound for 404; an answer that is not JSON
// fails with "GET <url>: invalid JSON answer". `url` is redacted in every error.
errors::Result<nlohmann::json> GetJSON(http::RoundTripper& transport, const context::Context& ctx,
                                       const std::string& url, const Auth& auth);

// Whether a Send or GetJSON failure was the service's 404.
bool IsNotFound(const errors::Error& err);

// The most pages any client follows in one listing. A service that names a next page past it
// ends the listing with ErrTooManyPages.
inline constexpr int kMaxPages = 10000;

// "<what>: more than 10000 pages" (compare with errors::Is).
const errors::Error& ErrTooManyPages();

// Calls `fetch` with `first`, then with each page number it returns, until it returns 0 (the
// last page) or fails (that error, unchanged). Past kMaxPages pages: "<what>: more than 10000
// pages" wrapping ErrTooManyPages.
errors::Status FollowPages(std::string_view what, int first,
                           const std::function<errors::Result<int>(int page)>& fetch);

// As FollowPages with URLs: `fetch` returns the next page's URL, "" after the last.
errors::Status FollowLinks(
    std::string_view what, std::string first,
    const std::function<errors::Result<std::string>(const std::string&)>& fetch);

// The URL of a Link header's rel="next" entry ("<https://h/x?page=3>; rel=\"next\", ..."), or "".
std::string NextLink(std::string_view link_header);
// The "page" query parameter of NextLink's URL (3 above); 0 when there is none or it is no
// positive number.
int NextPage(std::string_view link_header);

// Escapes one path segment: letters, digits and "-._~" stay, every other byte becomes "%XX".
std::string PathEscape(std::string_view segment);

}  // namespace vuvedu::platform::scm
