// The OpenID Connect and OAuth2 pieces the API client needs to renew a session token: provider
// discovery, the client's OAuth2 configuration, and the refresh-token grant.
//
//   auto provider = oidc::Discover(ctx, *http_client, "https://cd.example.com/api/dex");
//   auto token = oidc::RefreshToken(ctx, *http_client, config, stored_refresh_token);
//   std::string id_token = jsonread::String(token->extra, "id_token");
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::apiclient::oidc {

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
struct Provider {
  std::string issuer;
  Endpoint endpoint;
  nlohmann::json document;
};

// The fields of a discovery document the client reads.
struct ProviderConfig {
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
};

// Fetches "<issuer>/.well-known/openid-configuration" through `client`. Errors: the transport's,
// "<status>: <body>" for a status other than 200, "oidc: failed to decode provider discovery
// object: %v", "oidc: issuer did not match the issuer returned by provider, expected %q got
// %q".
errors::Result<Provider> Discover(const context::Context& ctx, http::RoundTripper& client,
                                  std::string_view issuer);

// The discovery document's fields; an error when they have the wrong types.
errors::Result<ProviderConfig> ParseConfig(const Provider& provider);

// The scopes when there are any, else "openid", "profile", "email", "groups".
std::vector<std::string> GetScopesOrDefault(const std::vector<std::string>& scopes);

// True when the list is empty or holds "offline_access".
bool OfflineAccess(const std::vector<std::string>& scopes_supported);

// A token endpoint's answer.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  // The whole response, for fields such as "id_token".
  nlohmann::json extra;
};

// A request parameter (name, value).
using Param = std::pair<std::string, std::string>;

inline constexpr std::string_view kGrantTypeAuthorizationCode = "authorization_code";
inline constexpr std::string_view kGrantTypeImplicit = "implicit";

// "authorization_code" when the provider offers the response type "code", else "implicit".
std::string InferGrantType(const ProviderConfig& config);

// The authorisation URL: the endpoint's URL with client_id, response_type, redirect_uri (when
// set), scope (the scopes joined by blanks), state and `options`, sorted by name.
std::string AuthCodeURL(const OAuth2Config& config, std::string_view state,
                        const std::vector<Param>& options, std::string_view response_type = "code");

// The implicit flow's authorisation URL: response type "id_token" and a "nonce" of 24 random
// letters besides `options`. Error: "failed to generate nonce for implicit flow URL: %w".
errors::Result<std::string> ImplicitFlowURL(const OAuth2Config& config, std::string_view state,
                                            std::vector<Param> options);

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

}  // namespace vuvedu::apiclient::oidc
