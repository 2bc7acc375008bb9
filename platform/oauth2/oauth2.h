// The token exchanges of the cloud identity services, kept small and general: signing a JSON
// Web Token with an RSA key (RS256), asking an OAuth 2.0 token endpoint for an access token,
// reusing a token until shortly before it expires, and the HTTP transport these requests take
// when their caller gives none.
//
//   auto signer = oauth2::RSASigner::New(private_key_pem);   // PKCS #1 or PKCS #8 PEM
//   auto jwt = (*signer)->Sign(R"({"alg":"RS256","typ":"JWT"})", claims_json);
//
//   auto token = oauth2::RetrieveToken(ctx, oauth2::DefaultTransport(), token_url,
//                                      {{"grant_type", "client_credentials"}, ...},
//                                      /*secrets=*/{*jwt});
//   token->access_token;  token->expiry;
//
// Secrets never reach an error text: a failed exchange reports the status line and the
// service's own error code and description, with every secret the caller names (and every
// token the response carries) replaced by "******"; a body that does not parse is reported
// without its content.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::oauth2 {

using Time = std::chrono::system_clock::time_point;

// What a secret is replaced with in error texts.
inline constexpr std::string_view kMask = "******";

// The text member `name` of a JSON object, or "" when it is missing or not a text.
std::string StringMember(const nlohmann::json& object, const char* name);

// `text` with every occurrence of each non-empty secret replaced by kMask.
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

// An access token and when it stops being valid (the epoch: no known expiry).
struct Token {
  std::string access_token;
  std::string token_type;
  Time expiry{};

  // True when the token is non-empty and, when it has an expiry, more than `early` remains
  // before it at `now`.
  bool Valid(Time now, std::chrono::seconds early = std::chrono::seconds(10)) const;
};

// Signs compact JSON Web Tokens with one RSA private key (RS256). Safe to share between
// threads.
class RSASigner {
 public:
  // Reads a PEM private key ("RSA PRIVATE KEY" or "PRIVATE KEY" holding an RSA key). Errors
  // never quote the key: "private key is not a PEM-encoded RSA key", "private key is not an
  // RSA key".
  static errors::Result<std::shared_ptr<const RSASigner>> New(std::string_view private_key_pem);
  ~RSASigner();
  RSASigner(const RSASigner&) = delete;
  RSASigner& operator=(const RSASigner&) = delete;

  // "<b64url(header)>.<b64url(claims)>.<b64url(signature)>" for the given JSON texts.
  errors::Result<std::string> Sign(std::string_view header_json,
                                   std::string_view claims_json) const;

 private:
  explicit RSASigner(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY
};

// Posts the form `fields` (URL-encoded, in the order given) to `token_url` and reads the
// OAuth 2.0 token response: "access_token", "token_type", and "expires_in" (seconds, a number
// or a numeric text) giving the expiry. A null transport uses DefaultTransport(). Errors (the
// URL is never the problem of a secret, the body always may be):
//   "cannot fetch token from <url>: <transport error>"
//   "cannot fetch token from <url>: <status line>[: <error>[: <error_description>]]"
//   "cannot read token response of <url>: the body is not a JSON object"
//   "cannot read token response of <url>: no access_token in the response"
// Each with `secrets` and any "access_token" of the body masked.
errors::Result<Token> RetrieveToken(const context::Context& ctx, http::RoundTripperPtr transport,
                                    std::string_view token_url,
                                    const std::vector<std::pair<std::string, std::string>>& fields,
                                    const std::vector<std::string>& secrets);

// The error text of a failed HTTP response: "<status line>", followed by ": <error>" and
// ": <description>" when the body is a JSON object holding them ("error"/"error_description",
// or "message" as the GitHub API writes), each cut to 200 bytes, with `secrets` masked.
// `what` prefixes it ("cannot fetch token from <url>").
std::string ResponseError(std::string_view what, const http::Response& response,
                          const std::vector<std::string>& secrets);

// "200 OK", "401 Unauthorized", ...: the status code and its standard reason phrase.
std::string StatusLine(int status);

// Hands out a token, renewing it through `fetch` when the one it holds is no longer Valid.
// Safe to share between threads: one renewal at a time, the others wait for it.
class ReuseTokenSource {
 public:
  using Fetch = std::function<errors::Result<Token>()>;
  explicit ReuseTokenSource(Fetch fetch, std::chrono::seconds early = std::chrono::seconds(10))
      : fetch_(std::move(fetch)), early_(early) {}
  // The held token while valid, else a new one (a failure keeps nothing).
  errors::Result<Token> GetToken();

 private:
  Fetch fetch_;
  std::chrono::seconds early_;
  std::mutex mu_;
  Token token_;
};

// The transport of token requests whose caller gives none: a libcurl transport with the
// system's trusted authorities and the proxy of the environment. Tests that serve the token
// endpoints themselves replace it (SetDefaultTransport) before the first request; production
// code never does.
http::RoundTripperPtr DefaultTransport();
void SetDefaultTransport(http::RoundTripperPtr transport);

}  // namespace vuvedu::platform::oauth2
