/*
 * Discovers an OpenID Connect provider, builds authorisation URLs for the code and implicit flows,
 * and trades codes or refresh tokens for a Token over HTTP. The endpoints and credential style
 * found by Discover go into the caller's OAuth2Config, which the URL builders and the token
 * requests then read. ExchangeCode and RefreshToken differ only in their parameters; both pass
 * through ExchangeWithStyle to Exchange, which does the request and reads the answer. The
 * functions keep no state between calls, so the caller holds on to the state, nonce and PKCE
 * verifier from the URL to the exchange.
 */
#include "util/oidc/oauth2.h"

#include <openssl/sha.h>

#include <algorithm>

#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/rand/rand.h"

namespace vuvedu::oidc {

using errors::Result;

namespace {

// Shared by the error texts of Discover and Exchange. A status outside the listed ones is given as
// the bare number, so 502 yields "502".
std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 500:
      return "500 Internal Server Error";
    default:
      return std::to_string(status);
  }
}

// "expires_in" as a number or a numeric text; 0 when absent or unreadable.
int64_t ExpiresIn(const nlohmann::json& doc) {
  auto it = doc.find("expires_in");
  if (it == doc.end()) return 0;
  // Going through double accepts fractions as well, cut towards zero: 3599.9 becomes 3599.
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      // stoll reads the leading digits and ignores the rest, so "3600s" gives 3600. It throws on
      // "abc" and on a number too large for it, and both end as 0.
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// One POST to the token endpoint, with the client's credentials either in the Authorization header
// or in the form. A transport error, a status outside 200 to 299, a body that is no JSON object
// and a missing access token each end in an error; otherwise the Token is filled from the answer.
Result<Token> Exchange(const context::Context& ctx, http::RoundTripper& client,
                       const OAuth2Config& config, const std::vector<Param>& params,
                       bool in_header) {
  std::string form;
  for (const auto& [name, value] : params) {
    if (!form.empty()) form += '&';
    form += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  http::Request req{.method = "POST", .url = config.endpoint.token_url, .ctx = ctx};
  req.header["Content-Type"] = {"application/x-www-form-urlencoded"};
  if (in_header) {
    // Id and secret are each escaped before they are joined by ":" and encoded, as RFC 6749 lays
    // down for Basic client credentials.
    req.header["Authorization"] = {"Basic " +
                                   base64::Encode(http::QueryEscape(config.client_id) + ":" +
                                                  http::QueryEscape(config.client_secret))};
  } else {
    // The leading "&" relies on the form holding something already; both callers put grant_type
    // first in `params`.
    form += "&client_id=" + http::QueryEscape(config.client_id);
    // A client without a secret, such as a command-line one, identifies itself by client_id alone.
    if (!config.client_secret.empty()) {
      form += "&client_secret=" + http::QueryEscape(config.client_secret);
    }
  }
  req.body = form;
  auto resp = client.RoundTrip(req);
  if (!resp) return errors::Fail(errors::Wrap(resp.error(), "oauth2: cannot fetch token"));
  if (resp->status < 200 || resp->status > 299) {
    return errors::Fail("oauth2: cannot fetch token: {}\nResponse: {}", StatusText(resp->status),
                        resp->body);
  }
  auto parsed = jsonread::Parse(resp->body);
  // An array or a bare text is valid JSON but has no named fields, so it ends in the same error as
  // a body that does not parse.
  if (!parsed || !parsed->is_object()) {
    return errors::Fail("oauth2: cannot parse json: {}", resp->body);
  }
  const nlohmann::json& doc = *parsed;
  Token token;
  token.access_token = jsonread::String(doc, "access_token");
  token.token_type = jsonread::String(doc, "token_type");
  token.refresh_token = jsonread::String(doc, "refresh_token");
  // Without a positive lifetime, expiry stays at the epoch, which Token::Valid takes as "no
  // expiry".
  if (int64_t seconds = ExpiresIn(doc); seconds > 0) {
    token.expires_in = seconds;
    token.expiry = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  }
  token.extra = std::move(doc);
  if (token.access_token.empty())
    return errors::Fail("oauth2: server response missing access_token");
  return token;
}

}  // namespace

Result<DiscoveredProvider> Discover(const context::Context& ctx, http::RoundTripper& client,
                                    std::string_view issuer) {
  // Slashes are dropped for the request URL only; `issuer` itself stays as given for the
  // comparison below.
  std::string base(issuer);
  while (base.ends_with('/')) base.pop_back();
  http::Request req{.method = "GET", .url = base + "/.well-known/openid-configuration", .ctx = ctx};
  auto resp = client.RoundTrip(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return errors::Fail("{}: {}", StatusText(resp->status), resp->body);
  }
  auto parsed = jsonread::Parse(resp->body);
  if (!parsed || !parsed->is_object()) {
    return errors::Fail("oidc: failed to decode provider discovery object: invalid JSON");
  }
  const nlohmann::json& doc = *parsed;
  DiscoveredProvider p;
  p.issuer = jsonread::String(doc, "issuer");
  if (p.issuer != issuer) {
    return std::unexpected(gofmt::Errorf(
        "oidc: issuer did not match the issuer returned by provider, expected %q got %q",
        std::string(issuer), p.issuer));
  }
  p.endpoint.auth_url = jsonread::String(doc, "authorization_endpoint");
  p.endpoint.token_url = jsonread::String(doc, "token_endpoint");
  p.endpoint.device_auth_url = jsonread::String(doc, "device_authorization_endpoint");
  if (auto it = doc.find("token_endpoint_auth_methods_supported");
      it != doc.end() && it->is_array()) {
    // Basic wins when the provider lists both methods. When it lists neither, or has no such list,
    // the style stays kAutoDetect and ExchangeWithStyle finds out by trying.
    bool basic = false, post = false;
    for (const auto& m : *it) {
      if (m == "client_secret_basic") basic = true;
      if (m == "client_secret_post") post = true;
    }
    if (basic) {
      p.endpoint.auth_style = AuthStyle::kInHeader;
    } else if (post) {
      p.endpoint.auth_style = AuthStyle::kInParams;
    }
  }
  // The whole document is kept because ParseConfig reads its lists from there.
  p.document = std::move(doc);
  return p;
}

Result<OIDCConfiguration> ParseConfig(const DiscoveredProvider& provider) {
  OIDCConfiguration cfg;
  cfg.issuer = jsonread::String(provider.document, "issuer");
  // Copies one list of texts into `out`. A missing or null field leaves it empty without an error,
  // while a value of another type, or a single entry that is not a text, fails the whole
  // ParseConfig.
  auto list = [&](const char* key, std::vector<std::string>& out) -> errors::Status {
    auto it = provider.document.find(key);
    if (it == provider.document.end() || it->is_null()) return {};
    if (!it->is_array()) return errors::Fail("{} is not a list", key);
    for (const auto& s : *it) {
      if (!s.is_string()) return errors::Fail("{} holds a value that is not a text", key);
      out.push_back(s.get<std::string>());
    }
    return {};
  };
  if (auto st = list("scopes_supported", cfg.scopes_supported); !st)
    return std::unexpected(st.error());
  if (auto st = list("response_types_supported", cfg.response_types_supported); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = list("grant_types_supported", cfg.grant_types_supported); !st) {
    return std::unexpected(st.error());
  }
  return cfg;
}

std::vector<std::string> GetScopesOrDefault(const std::vector<std::string>& scopes) {
  if (!scopes.empty()) return scopes;
  return {"openid", "profile", "email", "groups"};
}

bool OfflineAccess(const std::vector<std::string>& scopes_supported) {
  // An empty list means the provider did not say what it supports, and that counts as support.
  return scopes_supported.empty() ||
         std::ranges::find(scopes_supported, "offline_access") != scopes_supported.end();
}

static Result<Token> ExchangeWithStyle(const context::Context& ctx, http::RoundTripper& client,
                                       const OAuth2Config& config,
                                       const std::vector<Param>& params) {
  switch (config.endpoint.auth_style) {
    case AuthStyle::kInHeader:
      return Exchange(ctx, client, config, params, true);
    case AuthStyle::kInParams:
      return Exchange(ctx, client, config, params, false);
    case AuthStyle::kAutoDetect:
      break;
  }
  // With an unknown style the header is tried first. Any failure, a transport error included,
  // leads to a second request with the credentials in the form, and the caller then sees only the
  // second request's error.
  auto first = Exchange(ctx, client, config, params, true);
  if (first) return first;
  return Exchange(ctx, client, config, params, false);
}

Result<Token> RefreshToken(const context::Context& ctx, http::RoundTripper& client,
                           const OAuth2Config& config, std::string_view refresh_token) {
  return ExchangeWithStyle(
      ctx, client, config,
      {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

Result<Token> ExchangeCode(const context::Context& ctx, http::RoundTripper& client,
                           const OAuth2Config& config, std::string_view code,
                           const std::vector<Param>& extra) {
  std::vector<Param> params{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // The token endpoint compares this with the redirect_uri of the authorisation request, so the
  // same configuration must serve AuthCodeURL and this call.
  if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
  // Appended as they are: unlike in AuthCodeURL, a name already present is sent twice, not
  // replaced.
  params.insert(params.end(), extra.begin(), extra.end());
  return ExchangeWithStyle(ctx, client, config, params);
}

std::string InferGrantType(const OIDCConfiguration& config) {
  // Compares whole entries, so a combined type such as "code id_token" does not count as "code".
  // An empty list gives the implicit flow.
  return std::ranges::find(config.response_types_supported, "code") !=
                 config.response_types_supported.end()
             ? std::string(kGrantTypeAuthorizationCode)
             : std::string(kGrantTypeImplicit);
}

std::string AuthCodeURL(const OAuth2Config& config, std::string_view state,
                        const std::vector<Param>& options, std::string_view response_type) {
  std::vector<Param> params{{"response_type", std::string(response_type)},
                            {"client_id", config.client_id}};
  if (!config.redirect_url.empty()) params.emplace_back("redirect_uri", config.redirect_url);
  if (!config.scopes.empty()) {
    std::string scope;
    for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    params.emplace_back("scope", scope);
  }
  if (!state.empty()) params.emplace_back("state", std::string(state));
  // Options are matched against the parameters set above and against earlier options, so the last
  // value of a name wins: a "scope" option replaces the scopes joined from the configuration.
  for (const auto& option : options) {
    auto same = std::ranges::find(params, option.first, &Param::first);
    if (same != params.end()) {
      same->second = option.second;
    } else {
      params.push_back(option);
    }
  }
  // Sorted by name, as URL query encoders usually write them.
  std::ranges::stable_sort(params, {}, &Param::first);
  std::string url = config.endpoint.auth_url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) url += '&';
    url += http::QueryEscape(params[i].first) + "=" + http::QueryEscape(params[i].second);
  }
  return url;
}

Result<std::string> NewNonce() {
  auto nonce = rand::String(24);
  if (!nonce) {
    return std::unexpected(
        gofmt::Errorf("failed to generate nonce for implicit flow URL: %w", nonce.error()));
  }
  return nonce;
}

std::string ImplicitFlowURL(const OAuth2Config& config, std::string_view state,
                            std::vector<Param> options, std::string_view nonce) {
  // Added last, so it replaces any "nonce" already among the options.
  options.emplace_back("nonce", std::string(nonce));
  return AuthCodeURL(config, state, options, "id_token");
}

Result<std::string> ImplicitFlowURL(const OAuth2Config& config, std::string_view state,
                                    std::vector<Param> options) {
  auto nonce = NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  return ImplicitFlowURL(config, state, std::move(options), *nonce);
}

std::string CodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The 32 digest bytes may include zeros, hence the explicit length. They encode to 43
  // characters: 256 bits at 6 bits each, rounded up.
  return base64::EncodeRawURL(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

Result<PKCE> NewPKCE() {
  static constexpr std::string_view kVerifierCharset =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // 43 is the shortest verifier RFC 7636 allows.
  auto verifier = rand::StringFromCharset(43, kVerifierCharset);
  if (!verifier) return std::unexpected(verifier.error());
  return PKCE{.verifier = *verifier, .challenge = CodeChallenge(*verifier)};
}

bool Token::Valid(std::chrono::system_clock::time_point now, std::chrono::nanoseconds early) const {
  if (access_token.empty()) return false;
  if (expiry == std::chrono::system_clock::time_point{}) return true;
  // The comparison is strict: with an expiry of 12:00:00 and `early` of five minutes, the token is
  // valid at 11:54:59 and no longer at 11:55:00.
  return expiry - early > now;
}

}  // namespace vuvedu::oidc
