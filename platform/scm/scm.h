// The shared layer of the Git hosting-service REST clients (bitbucketcloud.h, ...): where each
// service's public API lives, how a client authenticates, and how it asks for a JSON answer.
//
//   scm::Auth auth = scm::Auth::Basic("user", "app-password");
//   auto answer = scm::GetJSON(*transport, ctx, base + "/repositories/team/repo", auth);
//   if (!answer && scm::IsNotFound(answer.error())) ...
//
//   // Stored credentials go only to the service's own API:
//   if (scm::OnPublicEndpoint(scm::Service::kBitbucketCloud, base_url)) ...
//
// Tests point a service's public endpoint at a fake for the life of one object:
//
//   scm::ScopedEndpointOverride fake(scm::Service::kBitbucketCloud, "http://127.0.0.1:4711/2.0");
//
// Errors never show a credential: URLs are redacted, and answers are quoted only through the
// service's own error message.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::scm {

// The hosting services whose public API the clients know.
enum class Service { kBitbucketCloud };

// The public API base URL of a service ("https://api.bitbucket.org/2.0"), or its test override.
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
  enum class Kind { kNone, kBasic, kBearer };
  Kind kind = Kind::kNone;
  std::string username;
  std::string password;
  std::string token;

  static Auth None() { return {}; }
  static Auth Basic(std::string username, std::string password) {
    return {.kind = Kind::kBasic, .username = std::move(username), .password = std::move(password)};
  }
  // An empty token sends no credential at all.
  static Auth Bearer(std::string token) {
    return {.kind = Kind::kBearer, .token = std::move(token)};
  }

  // Sets "Authorization" for the kind (nothing for kNone and an empty token).
  void Apply(http::Header& header) const;
};

// The transport the clients use unless given one: libcurl with the program's time-outs, shared.
http::RoundTripperPtr DefaultTransport();

// GETs `url` and decodes the JSON answer. A status other than 2xx fails with
// "GET <url>: <status> <reason>" and the service's own error message when the answer carries
// one ("error.message", "message"), with the code NotFound for 404; an answer that is not JSON
// fails with "GET <url>: invalid JSON answer". `url` is redacted in every error.
errors::Result<nlohmann::json> GetJSON(http::RoundTripper& transport, const context::Context& ctx,
                                       const std::string& url, const Auth& auth);

// Whether a GetJSON failure was the service's 404.
bool IsNotFound(const errors::Error& err);

// Escapes one path segment: letters, digits and "-._~" stay, every other byte becomes "%XX".
std::string PathEscape(std::string_view segment);

}  // namespace vuvedu::platform::scm
