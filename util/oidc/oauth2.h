// The OAuth2 and OpenID Connect client pieces that the command-line login, the API client's
// token renewal and the server's single sign-on share: provider discovery, the client's OAuth2
// configuration, authorisation URLs (code flow with PKCE, implicit flow), and the token
// endpoint's grants.
//
//   auto provider = oidc::Discover(ctx, *http_client, "https://cd.example.com/api/dex");
//   auto document = oidc::ParseConfig(*provider);         // scopes, response types
//   oidc::OAuth2Config config{.client_id = "vorn-cd-cli", .endpoint = provider->endpoint};
//   auto pkce = oidc::NewPKCE();
//   std::string url = oidc::AuthCodeURL(config, state, {{"code_challenge", pkce->challenge},
//                                                        {"code_challenge_method", "S256"}});
//   auto token = oidc::ExchangeCode(ctx, *http_client, config, code,
//                                   {{"code_verifier", pkce->verifier}});
//   auto renewed = oidc::RefreshToken(ctx, *http_client, config, token->refresh_token);
//   std::string id_token = jsonread::String(renewed->extra, "id_token");
//
// Nothing here checks a token's signature: that is the provider's (provider.h).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::oidc {

// How the token endpoint expects the client's credentials.
enum class AuthStyle { kAutoDetect, kInParams, kInHeader };

struct Endpoint {
  std::string auth_url;
  std::string device_auth_url;
  std::string token_url;
  AuthStyle auth_style = AuthStyle::kAutoDetect;
};

// An OAuth2 client configuration.
struct OAuth2Config {
  std::string client_id;
  std::string client_secret;
  Endpoint endpoint;
  std::string redirect_url;
  std::vector<std::string> scopes;
};

// A discovered provider: its issuer, endpoints and whole discovery document.
struct DiscoveredProvider {
  std::string issuer;
  Endpoint endpoint;
  nlohmann::json document;
};

// The part of a discovery document the program reads itself.
struct OIDCConfiguration {
  std::string issuer;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> grant_types_supported;
};

// Fetches "<issuer without trailing slash>/.well-known/openid-configuration" through `client`.
// Errors: the transport's, "<status>: <body>" for a status other than 200, "oidc: failed to
// decode provider discovery object: %v", "oidc: issuer did not match the issuer returned by
// provider, expected %q got %q".
errors::Result<DiscoveredProvider> Discover(const context::Context& ctx, http::RoundTripper& client,
                                            std::string_view issuer);

// The discovery document's fields; an error when they have the wrong types.
errors::Result<OIDCConfiguration> ParseConfig(const DiscoveredProvider& provider);

// The scopes when there are any, else "openid", "profile", "email", "groups".
std::vector<std::string> GetScopesOrDefault(const std::vector<std::string>& scopes);

// True when the list is empty or holds "offline_access".
bool OfflineAccess(const std::vector<std::string>& scopes_supported);

// A token endpoint's answer.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // When the access token stops being valid: now plus "expires_in" at the time of the answer;
  // the epoch when the answer gave none.
  std::chrono::system_clock::time_point expiry{};
  // "expires_in" of the answer, in seconds; 0 when it gave none.
  int64_t expires_in = 0;
  // The whole response, for fields such as "id_token".
  nlohmann::json extra;

  // True when the access token is set and, with an expiry, more than `early` remains of it.
  bool Valid(std::chrono::system_clock::time_point now, std::chrono::nanoseconds early) const;
};

// A request parameter (name, value).
using Param = std::pair<std::string, std::string>;

inline constexpr std::string_view kGrantTypeAuthorizationCode = "authorization_code";
inline constexpr std::string_view kGrantTypeImplicit = "implicit";

// "authorization_code" when the provider offers the response type "code", else "implicit".
std::string InferGrantType(const OIDCConfiguration& config);

// The authorisation URL: the endpoint's URL with response_type, client_id, redirect_uri (when
// set), scope (the scopes joined by blanks), state (when set) and `options`, a later parameter
// of a name replacing an earlier one; written sorted by name, appended with "&" when the
// endpoint's URL has a query already.
std::string AuthCodeURL(const OAuth2Config& config, std::string_view state,
                        const std::vector<Param>& options, std::string_view response_type = "code");

// A nonce for the implicit flow: 24 random letters. Error: "failed to generate nonce for
// implicit flow URL: %w".
errors::Result<std::string> NewNonce();

// The implicit flow's authorisation URL: response type "id_token" and the "nonce" besides
// `options`.
std::string ImplicitFlowURL(const OAuth2Config& config, std::string_view state,
                            std::vector<Param> options, std::string_view nonce);
// The same with a nonce of NewNonce, which the caller does not keep.
errors::Result<std::string> ImplicitFlowURL(const OAuth2Config& config, std::string_view state,
                                            std::vector<Param> options);

// The PKCE pair (RFC 7636): a 43-character verifier of the unreserved URL alphabet and its S256
// challenge (base64url without padding of its SHA-256 digest).
struct PKCE {
  std::string verifier;
  std::string challenge;
};
errors::Result<PKCE> NewPKCE();
// The S256 challenge of a verifier.
std::string CodeChallenge(std::string_view verifier);

// Redeems an authorisation code at the token endpoint (with the redirect URL and `extra`
// parameters such as "code_verifier"). Errors as RefreshToken's.
errors::Result<Token> ExchangeCode(const context::Context& ctx, http::RoundTripper& client,
                                   const OAuth2Config& config, std::string_view code,
                                   const std::vector<Param>& extra);

// Redeems `refresh_token` at the configuration's token endpoint. Errors: the transport's,
// "oauth2: cannot fetch token: <status>\nResponse: <body>", "oauth2: server response missing
// access_token".
errors::Result<Token> RefreshToken(const context::Context& ctx, http::RoundTripper& client,
                                   const OAuth2Config& config, std::string_view refresh_token);

}  // namespace vuvedu::oidc
