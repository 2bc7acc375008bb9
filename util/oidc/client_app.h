// The API server's OpenID Connect relying party for single sign-on in the browser (ClientApp),
// and what it keeps of a login in the key/value cache.
//
//   auto app = oidc::ClientApp::New(settings, opts.dex_server_addr, opts.dex_tls.get(),
//                                   opts.base_href, cache_client);
//   router.Handle("/auth/login", [app](auto& req, auto& res) { (*app)->HandleLogin(req, res); });
//   router.Handle("/auth/callback", [app](auto& req, auto& res) { (*app)->HandleCallback(req, res);
//   });
//
// A login: /auth/login checks the "return_url", puts a random state (with the return URL, the
// PKCE verifier and the implicit flow's nonce) into the encrypted, five-minute cookie
// "vuvedu.oauthstate" and redirects the browser to the identity provider. The provider sends
// it back to /auth/callback, which checks the state against the cookie, redeems the code,
// verifies the ID token, caches the access token and the whole token set (encrypted with the
// server's key), sets the "vuvedu.token" cookie and redirects to the return URL. Providers
// that offer only the implicit flow deliver the ID token in the URL fragment: a script page
// posts it back with the state, and the callback checks its signature and its nonce before it
// sets the cookie.
//
// Per request, authentication (server/auth.h) asks SetGroupsFromUserInfo for the groups of the
// provider's user-info endpoint and CheckAndRefreshToken for a fresh ID token shortly before
// the one presented expires. Cache entries (values encrypted with AES-GCM, util/crypto):
//
//   "access_token_<sub>"            the access token; until the ID token's "exp"
//   "oidc_token_<sub>_<sid>"        the token set (OidcTokenCache as JSON); until its expiry
//   "userinfo_response_<sub>"       the user-info claims as JSON; see GetUserInfo
//
// Safe for concurrent use: after construction the record is only read, except the Azure client
// assertion (under its own lock) and the provider's discovery (provider.h).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/httpserver/httpserver.h"
#include "util/oidc/oauth2.h"
#include "util/oidc/provider.h"
#include "util/settings/record.h"

namespace vuvedu::cache {
class CacheClient;
}
namespace vuvedu::dex {
struct DexTLSConfig;
}

namespace vuvedu::oidc {

inline constexpr char kStateCookieName[] = "vuvedu.oauthstate";
inline constexpr std::chrono::minutes kStateCookieLifetime{5};
// The user-info request's time limit (the HTTP client itself has none).
inline constexpr std::chrono::seconds kUserInfoTimeout{10};

// The cause of a state cookie whose return URL is not allowed (compare with errors::Is).
const errors::Error& ErrInvalidReturnURL();

// Whether `url` may be a return URL: empty, or with the scheme (any case) and exact host (port
// included) of an entry of `allowed` and a lexically cleaned path that begins with the entry's
// path (a plain text prefix; an empty path counts as "/"). A URL that does not parse, or whose
// path holds a carriage return or line feed, is not.
bool IsValidRedirectURL(std::string_view url, const std::vector<std::string>& allowed);

// `options` with the "claims" request parameter for `claims` appended, the JSON
// {"id_token": {<name>: {"essential", "value", "values"} without empty members}}; unchanged
// when there are none.
std::vector<Param> AppendClaimsAuthenticationRequestParameter(
    std::vector<Param> options, const std::map<std::string, settings::OIDCClaimRequest>& claims);

// The time left until the claims' "exp" (whole seconds); a missing or non-number "exp" counts
// as 0, which gives a large negative duration.
std::chrono::nanoseconds GetTokenExpiration(const nlohmann::json& claims);

std::string FormatUserInfoResponseCacheKey(std::string_view subject);
std::string FormatAccessTokenCacheKey(std::string_view subject);
std::string FormatOidcTokenCacheKey(std::string_view subject, std::string_view session_id);

// The token set of a login session, as cached.
struct OidcTokenCache {
  // The callback URL the tokens were obtained with; a refresh uses its OAuth2 configuration.
  std::string redirect_url;
  Token token;
  // The ID token that came with the token response.
  std::string token_extra_id_token;
};
// The record of a token response ("id_token" of its extra fields, when a text).
OidcTokenCache NewOidcTokenCache(std::string redirect_url, Token token);
// {"redirect_url", "token": {"access_token", "token_type", "refresh_token", "expiry",
// "expires_in"}, "token_extra_id_token"}.
std::string OidcTokenCacheToJSON(const OidcTokenCache& record);
// Reads the JSON back, with the ID token as the token's extra "id_token" again. Errors: the
// decoder's, "empty token".
errors::Result<OidcTokenCache> GetOidcTokenCacheFromJSON(std::string_view json);

// What GetUserInfo found: the claims (whatever was decoded before a failure), whether the
// provider refused the access token, and the failure.
struct UserInfoResult {
  nlohmann::json claims = nlohmann::json::object();
  bool unauthorized = false;
  std::optional<errors::Error> err;
};

class ClientApp {
 public:
  // Builds the application from `settings` (kept), the Dex server address and TLS settings
  // (used when the settings configure Dex and no OIDC provider; may be null), the UI base href
  // and the cache for tokens and user-info answers. Makes no request. Errors: the callback URL's
  // or the encryption key's, "parse redirect-uri: %w".
  static errors::Result<std::shared_ptr<ClientApp>> New(const settings::VuveDUSettings& settings,
                                                        const std::string& dex_server_addr,
                                                        const dex::DexTLSConfig* dex_tls,
                                                        std::string base_href,
                                                        std::shared_ptr<cache::CacheClient> cache);

  // "/auth/login": redirects (303) to the identity provider; 400 for a return URL that is not
  // allowed, 500 when the provider or the state fails.
  void HandleLogin(const httpserver::Request& request, httpserver::Response& response) const;
  // "/auth/callback": the provider's answer; 303 to the return URL once the token cookie is
  // set, 400 for a bad state or provider error, 500 when the tokens fail.
  void HandleCallback(const httpserver::Request& request, httpserver::Response& response);

  const std::string& IssuerURL() const { return issuer_url_; }

  // --- The token cache, refresh and user-info groups ------------------------------------

  // Encrypts `value` and stores it (expiration 0: the cache's default).
  errors::Status SetValueInEncryptedCache(const context::Context& ctx, const std::string& key,
                                          std::string_view value,
                                          std::chrono::nanoseconds expiration) const;
  // The decrypted value, or none on a miss. Errors: "failed to get encrypted value from cache:
  // %w", "failed to decrypt value from cache: %w".
  errors::Result<std::optional<std::string>> GetValueFromEncryptedCache(
      const context::Context& ctx, const std::string& key) const;

  // The cached token set of a session, refreshed at the token endpoint when its access token is
  // within the refresh threshold of its expiry (the cache is rewritten when the provider issued
  // a new access token); none when nothing is cached. Errors: "failed to unmarshal cached oidc
  // token: %w", "failed to get token source from cached oidc token: %w", "failed to refresh
  // token from source: %w", "failed to marshal oidc oidcTokenCache refresher: %w".
  errors::Result<std::optional<Token>> GetUpdatedOidcTokenFromCache(const context::Context& ctx,
                                                                    const std::string& subject,
                                                                    const std::string& session_id);

  // A fresh ID token for these claims when less than `threshold` is left of them; "" when not
  // needed or when no token set is cached. Error: "empty id_token", and the refresh's.
  errors::Result<std::string> CheckAndRefreshToken(const context::Context& ctx,
                                                   const nlohmann::json& claims,
                                                   std::chrono::nanoseconds threshold);

  // The claims with "groups" taken from the user-info endpoint, for tokens not issued by
  // `own_issuer` when the settings enable user-info groups and name a path. Errors: "error
  // while quering userinfo endpoint: %w", "error fetching user info endpoint: %w", and a
  // subject that differs from the claims'.
  errors::Result<nlohmann::json> SetGroupsFromUserInfo(const context::Context& ctx,
                                                       const nlohmann::json& claims,
                                                       std::string_view own_issuer);

  // The user-info claims of the claims' subject: cached, else fetched with the cached access
  // token from `issuer_url` + `user_info_path` within kUserInfoTimeout and cached (for the time
  // left on the answer's "exp", at most userInfoCacheExpiration, else for the time left on the
  // ID token).
  UserInfoResult GetUserInfo(const context::Context& ctx, const nlohmann::json& claims,
                             const std::string& issuer_url, const std::string& user_info_path);

  // For tests: the user-info request's time limit.
  void set_user_info_timeout(std::chrono::milliseconds timeout) { user_info_timeout_ = timeout; }

 private:
  ClientApp() = default;

  struct AppState {
    std::string return_url;
    std::string pkce_verifier;
    std::string nonce;
  };

  std::string GetRedirectURIForRequest(const httpserver::Request& request) const;
  errors::Result<OAuth2Config> GetOauth2ConfigForRedirectURI(const std::string& redirect_uri) const;
  errors::Result<std::string> GenerateAppState(const std::string& return_url,
                                               const std::string& pkce_verifier,
                                               const std::string& nonce,
                                               httpserver::Response& response) const;
  errors::Result<AppState> VerifyAppState(const httpserver::Request& request,
                                          httpserver::Response& response,
                                          const std::string& state) const;
  void HandleImplicitFlow(const httpserver::Request& request, httpserver::Response& response,
                          const std::string& state) const;
  errors::Result<std::string> GetFederatedServiceAccountToken();
  // The state cookie's attributes after its value.
  std::string CookieAttributes() const;

  std::string client_id_;
  std::string client_secret_;
  bool use_pkce_ = false;
  bool use_azure_workload_identity_ = false;
  std::string redirect_uri_;
  std::string issuer_url_;
  std::string base_href_;
  http::RoundTripperPtr client_;
  bool secure_cookie_ = false;
  settings::VuveDUSettings settings_;
  std::string encryption_key_;
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<cache::CacheClient> client_cache_;
  std::string domain_hint_;
  struct AzureApp {
    std::string assertion;
    std::chrono::system_clock::time_point expires{};
    std::shared_mutex mtx;
  } azure_;
  std::chrono::nanoseconds refresh_token_threshold_{0};
  // What the settings say, read once: the record never changes (a change of the settings
  // builds a new application).
  std::optional<settings::OIDCConfig> oidc_config_;
  std::vector<std::string> scopes_;
  bool user_info_groups_enabled_ = false;
  std::string user_info_path_;
  std::chrono::nanoseconds user_info_cache_expiration_{0};
  std::chrono::milliseconds user_info_timeout_ = kUserInfoTimeout;
};

// The HTTP client of single sign-on: proxies from the environment, 30-second connect limit and
// keep-alive, 1-second expect-continue limit. With `use_dex` it is the Dex transport of
// `dex_tls` wrapped so that every request goes to `dex_server_addr`; otherwise it trusts what
// the settings' OIDCTLSConfig says. VUVEDU_SSO_DEBUG=1 wraps it in the debug transport.
http::RoundTripperPtr NewSSOHTTPClient(const settings::VuveDUSettings& settings, bool use_dex,
                                       const std::string& dex_server_addr,
                                       const dex::DexTLSConfig* dex_tls);

}  // namespace vuvedu::oidc
