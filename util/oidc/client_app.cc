// The login and callback handlers of single sign-on in the browser, and the state cookie.
#include "util/oidc/client_app.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/template/escape.h"
#include "util/cache/cache.h"
#include "util/crypto/crypto.h"
#include "util/dex/tls.h"
#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/httpserver/serve_content.h"
#include "util/jsonread/jsonread.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/oidc/pages.h"
#include "util/rand/rand.h"
#include "util/security/security.h"

namespace vuvedu::oidc {

using errors::Result;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr char kAzureFederatedTokenFile[] = "AZURE_FEDERATED_TOKEN_FILE";
// How long GetFederatedServiceAccountToken reuses the text it read from the token file. A token
// read at 12:00 is returned until 12:10, and the next call after that reads the file again.
constexpr std::chrono::minutes kAzureAssertionLifetime{10};

// Just the exact value "1" turns debugging on; "true" leaves it off. NewSSOHTTPClient asks once,
// when the client is built, while HandleCallback asks on each login.
bool SSODebug() {
  const char* v = std::getenv("VUVEDU_SSO_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

// Makes the encrypted state fit for a cookie value, whatever bytes it holds, at twice the length.
// The loop takes unsigned char because a negative char would give a negative index into the
// digits. For example the byte 79 gives 79 >> 4 = 4 and 79 & 15 = 15, hence "4f".
std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The inverse of HexEncode, accepting upper case as well: "4f" gives 4 * 16 + 15 = 79. The length
// is checked first, so that text[i + 1] stays within range. An empty text decodes to an empty
// result, and for a bad pair the error names its first wrong character.
Result<std::string> HexDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return errors::Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return errors::Fail(
          "encoding/hex: invalid byte: U+{:04X} {:?}",
          static_cast<unsigned>(static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1])),
          std::string(1, hi < 0 ? text[i] : text[i + 1]));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A form value: the urlencoded body of a POST first, then the query.
std::string FormValue(const httpserver::Request& request, std::string_view name) {
  if (request.method == "POST" && http::HeaderGet(request.header, "Content-Type")
                                      .starts_with("application/x-www-form-urlencoded")) {
    // The first entry of that name wins even when its value is empty; the query is consulted only
    // if the body lacks the name altogether.
    for (auto& [k, v] : http::ParseQuery(request.body)) {
      if (k == name) return std::move(v);
    }
  }
  for (auto& [k, v] : http::ParseQuery(request.query)) {
    if (k == name) return std::move(v);
  }
  return "";
}

// A plain-text error answer, as HTTP servers usually write one.
void HTTPError(httpserver::Response& response, std::string_view text, int status) {
  response.status = status;
  response.header["Content-Type"] = {"text/plain; charset=utf-8"};
  response.header["X-Content-Type-Options"] = {"nosniff"};
  response.body = std::string(text) + "\n";
}

// Status 303 makes the browser fetch the location with GET even after a POST, which matters for
// the implicit flow, whose page posts its answer to the callback.
void Redirect(httpserver::Response& response, const std::string& location) {
  response.status = 303;
  response.header["Location"] = {location};
}

// The request target with the value of "code" hidden.
std::string RedactedTarget(const httpserver::Request& request) {
  // The query is rebuilt from its parsed pairs, so "code=abc&state=xyz" is logged as
  // "code=REDACTED&state=xyz". The authorization code can be exchanged for tokens and must stay
  // out of the log.
  if (request.query.empty()) return request.target;
  std::string query;
  for (const auto& [k, v] : http::ParseQuery(request.query)) {
    if (!query.empty()) query += '&';
    query +=
        http::QueryEscape(k) + "=" + (k == "code" ? std::string("REDACTED") : http::QueryEscape(v));
  }
  return request.path + "?" + query;
}

std::string ClaimsJSON(const json& claims) { return claims.dump(); }

}  // namespace

// A single shared instance that VerifyAppState wraps, so that a caller can recognise this error by
// identity instead of by its text.
const errors::Error& ErrInvalidReturnURL() {
  static const errors::Error err = errors::Error::Sentinel("invalid return URL");
  return err;
}

bool IsValidRedirectURL(std::string_view url, const std::vector<std::string>& allowed) {
  // No URL is valid: GenerateAppState and VerifyAppState then fall back to the base href.
  if (url.empty()) return true;
  auto parsed = http::ParseURL(url);
  if (!parsed) return false;
  std::string path = parsed->path.empty() ? "/" : parsed->path;
  // A line break in the path is refused because the URL later becomes one line of the sealed state
  // and the value of a Location header.
  if (path.find_first_of("\r\n") != std::string::npos) return false;
  const std::string cleaned = security::CleanPath(path);
  for (const auto& entry : allowed) {
    auto base = http::ParseURL(entry);
    // An allowed entry that does not parse is skipped, so it cannot block the others.
    if (!base) continue;
    const std::string base_path = base->path.empty() ? "/" : base->path;
    if (parsed->scheme == base->scheme && parsed->host == base->host &&
        cleaned.starts_with(base_path)) {
      return true;
    }
  }
  return false;
}

// Builds the OpenID Connect "claims" parameter, restricted to the ID token. An essential claim
// "groups" without values gives {"id_token":{"groups":{"essential":true}}}, and a claim with
// nothing set becomes {}, a plain request for it. With no claims the options come back unchanged,
// without an empty parameter.
std::vector<Param> AppendClaimsAuthenticationRequestParameter(
    std::vector<Param> options, const std::map<std::string, settings::OIDCClaimRequest>& claims) {
  if (claims.empty()) return options;
  json id_token = json::object();
  for (const auto& [name, claim] : claims) {
    json c = json::object();
    if (claim.essential) c["essential"] = true;
    if (!claim.value.empty()) c["value"] = claim.value;
    if (!claim.values.empty()) c["values"] = claim.values;
    id_token[name] = std::move(c);
  }
  const std::string parameter = json{{"id_token", id_token}}.dump();
  log::Infof("RequestedClaims: %s\n", parameter);
  options.emplace_back("claims", parameter);
  return options;
}

http::RoundTripperPtr NewSSOHTTPClient(const settings::VuveDUSettings& settings, bool use_dex,
                                       const std::string& dex_server_addr,
                                       const dex::DexTLSConfig* dex_tls) {
  http::CurlOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.keep_alive = std::chrono::seconds(30);
  options.expect_continue_timeout = std::chrono::seconds(1);
  http::RoundTripperPtr transport;
  // With Dex, requests go through a transport that rewrites their URL to the Dex server's address
  // and uses the TLS settings of Dex. Otherwise the OIDC TLS settings apply, if there are any.
  if (use_dex) {
    transport = dex::NewDexRewriteURLRoundTripper(
        dex::DexServerAddressWithProtocol(dex_server_addr, dex_tls),
        dex::NewDexTransport(dex_tls, std::move(options)));
  } else {
    if (auto tls = settings.OIDCTLSConfig()) http::ApplyTLSConfig(*tls, options);
    transport = std::make_shared<http::CurlTransport>(std::move(options));
  }
  // Wrapped around the outside, so in Dex mode it sits in front of the URL rewriting.
  if (SSODebug()) transport = std::make_shared<http::DebugTransport>(std::move(transport));
  return transport;
}

Result<std::shared_ptr<ClientApp>> ClientApp::New(const settings::VuveDUSettings& settings,
                                                  const std::string& dex_server_addr,
                                                  const dex::DexTLSConfig* dex_tls,
                                                  std::string base_href,
                                                  std::shared_ptr<cache::CacheClient> cache) {
  // The redirect URL and the encryption key are obtained before anything is built, since neither
  // login nor callback can work without them.
  auto redirect = settings.RedirectURL();
  if (!redirect) return std::unexpected(redirect.error());
  auto key = settings.GetServerEncryptionKey();
  if (!key) return std::unexpected(key.error());
  std::shared_ptr<ClientApp> a(new ClientApp());
  const auto oidc_config = settings.OIDCConfig();
  a->client_id_ = settings.OAuth2ClientID();
  a->client_secret_ = settings.OAuth2ClientSecret();
  a->use_pkce_ = settings.OAuth2UsePKCE();
  a->use_azure_workload_identity_ = settings.UseAzureWorkloadIdentity();
  a->redirect_uri_ = *redirect;
  a->issuer_url_ = settings.IssuerURL();
  a->base_href_ = std::move(base_href);
  a->encryption_key_ = std::move(*key);
  a->client_cache_ = std::move(cache);
  if (oidc_config) {
    // Trims blanks at both ends. For a hint of blanks alone, find_first_not_of returns npos and
    // the first erase empties the text; find_last_not_of then returns npos as well, npos + 1 wraps
    // to 0, and the second erase has nothing left to do. HandleLogin leaves out an empty hint.
    std::string hint = oidc_config->domain_hint;
    hint.erase(0, hint.find_first_not_of(" \t\r\n"));
    hint.erase(hint.find_last_not_of(" \t\r\n") + 1);
    a->domain_hint_ = std::move(hint);
  }
  a->refresh_token_threshold_ = RefreshTokenThresholdWithConfig(oidc_config);
  // An explicit OIDC configuration decides the scopes; Dex gets the defaults plus its own
  // "federated:id". With neither, the scopes stay empty.
  if (oidc_config) {
    a->scopes_ = GetScopesOrDefault(oidc_config->requested_scopes);
  } else if (settings.IsDexConfigured()) {
    a->scopes_ = GetScopesOrDefault({});
    a->scopes_.push_back("federated:id");
  }
  a->user_info_groups_enabled_ = settings.UserInfoGroupsEnabled();
  a->user_info_path_ = settings.UserInfoPath();
  a->user_info_cache_expiration_ = settings.UserInfoCacheExpiration();
  a->oidc_config_ = oidc_config;
  log::Info(gofmt::Sprintf("Creating client app (%s)", a->client_id_));
  auto url = http::ParseURL(settings.url);
  if (!url) return std::unexpected(errors::Wrap(url.error(), "parse redirect-uri"));
  // A raw OIDC configuration takes precedence: with both set, the client talks to the provider
  // directly and not through Dex.
  const bool use_dex = !settings.dex_config.empty() && settings.oidc_config_raw.empty();
  a->client_ = NewSSOHTTPClient(settings, use_dex, dex_server_addr, dex_tls);
  a->provider_ = NewOIDCProvider(a->issuer_url_, a->client_);
  // Taken from the configured URL. Over plain HTTP a browser would drop a cookie marked Secure,
  // and the state would be missing at the callback.
  a->secure_cookie_ = url->scheme == "https";
  a->settings_ = settings;
  return a;
}

// HandleLogin and HandleCallback both get the redirect URI here, because OAuth 2 requires the code
// exchange to repeat the URI of the authorization request. The two agree as long as both requests
// resolve to the same configured URL; a request that matches none uses the URI fixed in New.
std::string ClientApp::GetRedirectURIForRequest(const httpserver::Request& request) const {
  auto uri =
      settings_.RedirectURLForRequest(http::HeaderGet(request.header, "Host"), request.target);
  if (!uri) {
    log::Warnf(
        "Unable to find VuveDU URL from request, falling back to configured redirect URI: %v",
        uri.error());
    return redirect_uri_;
  }
  return *uri;
}

Result<OAuth2Config> ClientApp::GetOauth2ConfigForRedirectURI(
    const std::string& redirect_uri) const {
  // Asks the provider each time, so a failure to learn its endpoints surfaces as an error of the
  // login or callback in progress.
  auto endpoint = provider_->Endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  return OAuth2Config{.client_id = client_id_,
                      .client_secret = client_secret_,
                      .endpoint = *endpoint,
                      .redirect_url = redirect_uri,
                      .scopes = scopes_};
}

// Lax, not Strict: the browser returns from the provider by a cross-site navigation, and a Strict
// cookie would be left out of that request, so that VerifyAppState would find no state.
std::string ClientApp::CookieAttributes() const {
  return secure_cookie_ ? "HttpOnly; Secure; SameSite=Lax" : "HttpOnly; SameSite=Lax";
}

// Packs what the callback needs into an encrypted cookie, so the server keeps no record of pending
// logins. Only the random state is returned, to travel through the provider; VerifyAppState later
// compares it with the first line. The order of the lines, state, return URL, verifier, nonce, is
// a contract with that method. Verifier and nonce may be empty, but their lines remain.
Result<std::string> ClientApp::GenerateAppState(const std::string& return_url,
                                                const std::string& pkce_verifier,
                                                const std::string& nonce,
                                                httpserver::Response& response) const {
  auto state = rand::String(24);
  if (!state) {
    return std::unexpected(gofmt::Errorf("failed to generate app state: %w", state.error()));
  }
  // The nonce is a fourth line: the implicit flow's ID token must carry it.
  const std::string plain = *state + "\n" + (return_url.empty() ? base_href_ : return_url) + "\n" +
                            pkce_verifier + "\n" + nonce;
  auto sealed = crypto::Encrypt(plain, encryption_key_);
  if (!sealed) return std::unexpected(sealed.error());
  // Appended, not assigned, so that other cookies of the response survive.
  response.header["Set-Cookie"].push_back(
      std::string(kStateCookieName) + "=" + HexEncode(*sealed) + "; Expires=" +
      httpserver::HTTPDate(Clock::now() + kStateCookieLifetime) + "; " + CookieAttributes());
  return *state;
}

// Opens the cookie of GenerateAppState and checks it against the state the provider sent back. The
// cookie is emptied only on success. HTTPError keeps the headers already set, so when a later step
// of the callback fails the browser still loses its state, and the login has to start again.
Result<ClientApp::AppState> ClientApp::VerifyAppState(const httpserver::Request& request,
                                                      httpserver::Response& response,
                                                      const std::string& state) const {
  std::optional<std::string> cookie;
  for (const auto& header :
       request.header.count("Cookie") ? request.header.at("Cookie") : std::vector<std::string>{}) {
    for (const auto& c : http::ParseCookieHeader(header)) {
      // There may be several Cookie headers with several cookies each; the first state cookie
      // counts.
      if (c.name == kStateCookieName && !cookie) cookie = c.value;
    }
  }
  if (!cookie) return errors::Fail("http: named cookie not present");
  auto sealed = HexDecode(*cookie);
  if (!sealed) return std::unexpected(sealed.error());
  auto plain = crypto::Decrypt(*sealed, encryption_key_);
  if (!plain) return std::unexpected(plain.error());

  std::vector<std::string> parts;
  std::string_view rest = *plain;
  // Splits off at most three lines and leaves the rest as the last part. "s1\n/apps\nv1\nn1" gives
  // s1, /apps, v1 and n1. A text with fewer line breaks gives fewer parts, hence the size checks
  // below; parts[0] exists in any case.
  while (parts.size() < 3) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, nl));
    rest = rest.substr(nl + 1);
  }
  parts.emplace_back(rest);

  AppState out{.return_url = base_href_};
  if (parts.size() > 1 && !parts[1].empty()) {
    // Wider than the list in HandleLogin by the base href, which GenerateAppState stores when a
    // login names no return URL. Without it such a login would be refused here.
    std::vector<std::string> allowed{settings_.url, base_href_};
    allowed.insert(allowed.end(), settings_.additional_urls.begin(),
                   settings_.additional_urls.end());
    if (!IsValidRedirectURL(parts[1], allowed)) {
      log::Warnf("Failed to verify app state - got invalid redirectURL %q",
                 parts[1].substr(0, 100));
      return std::unexpected(
          errors::Error::Wrap("failed to verify app state", ErrInvalidReturnURL()));
    }
    out.return_url = parts[1];
  }
  if (parts.size() > 2) out.pkce_verifier = parts[2];
  if (parts.size() > 3) out.nonce = parts[3];
  // Ties the callback to the browser that began the login: a state started elsewhere does not
  // match the cookie this browser holds.
  if (parts[0] != state) {
    return std::unexpected(
        errors::Error(gofmt::Sprintf("invalid state in '%s' cookie", kStateCookieName)));
  }
  // The browser keeps an empty state cookie for its session.
  response.header["Set-Cookie"].push_back(std::string(kStateCookieName) + "=; " +
                                          CookieAttributes());
  return out;
}

// Prepares the request to the provider and answers with a redirect to it. The discovery document
// comes first, as it decides the grant type. The return URL is checked before the state is sealed,
// so a bad one gets a 400 here and no cookie is set.
void ClientApp::HandleLogin(const httpserver::Request& request,
                            httpserver::Response& response) const {
  auto document = provider_->ParseConfig();
  if (!document) return HTTPError(response, document.error().message(), 500);
  std::vector<Param> options;
  if (oidc_config_) {
    options = AppendClaimsAuthenticationRequestParameter(std::move(options),
                                                         oidc_config_->requested_id_token_claims);
  }
  auto config = GetOauth2ConfigForRedirectURI(GetRedirectURIForRequest(request));
  if (!config) return HTTPError(response, config.error().message(), 500);

  const std::string return_url = FormValue(request, "return_url");
  std::vector<std::string> allowed{settings_.url};
  allowed.insert(allowed.end(), settings_.additional_urls.begin(), settings_.additional_urls.end());
  if (!IsValidRedirectURL(return_url, allowed)) {
    return HTTPError(response,
                     "Invalid redirect URL: the protocol and host (including port) must match and "
                     "the path must be within allowed URLs if provided",
                     400);
  }
  if (!domain_hint_.empty()) options.emplace_back("domain_hint", domain_hint_);
  std::string verifier;
  // The challenge goes to the provider and the verifier stays behind in the sealed cookie.
  // HandleCallback sends the verifier with the code, which lets the provider check that both come
  // from the same login.
  if (use_pkce_) {
    auto pkce = NewPKCE();
    if (!pkce) {
      log::Errorf("Failed to initiate login flow: %v", pkce.error());
      return HTTPError(response, "Failed to initiate login flow", 500);
    }
    verifier = pkce->verifier;
    options.emplace_back("code_challenge", pkce->challenge);
    options.emplace_back("code_challenge_method", "S256");
  }
  const std::string grant_type = InferGrantType(*document);
  std::string nonce;
  // Drawn for the implicit flow alone; for the code flow the nonce line of the cookie stays empty,
  // and HandleImplicitFlow relies on that.
  if (grant_type == kGrantTypeImplicit) {
    auto drawn = NewNonce();
    if (!drawn) {
      log::Errorf("Failed to initiate implicit login flow: %v", drawn.error());
      return HTTPError(response, "Failed to initiate implicit login flow", 500);
    }
    nonce = std::move(*drawn);
  }
  auto state = GenerateAppState(return_url, verifier, nonce, response);
  if (!state) {
    log::Errorf("Failed to initiate login flow: %v", state.error());
    response.header.erase("Set-Cookie");
    return HTTPError(response, "Failed to initiate login flow", 500);
  }
  const std::string url = grant_type == kGrantTypeAuthorizationCode
                              ? AuthCodeURL(*config, *state, options)
                              : ImplicitFlowURL(*config, *state, options, nonce);
  log::Info(gofmt::Sprintf("Performing %s flow login: %s", grant_type, url));
  Redirect(response, url);
}

// Ends a login. A provider error is answered first, then a request without a code goes to
// HandleImplicitFlow. For the code flow the order is: check the state, exchange the code, verify
// the ID token, store the tokens encrypted, set the session cookie, redirect. Claims are read only
// after Verify, because the cache keys are built from them.
void ClientApp::HandleCallback(const httpserver::Request& request, httpserver::Response& response) {
  const std::string redirect_uri = GetRedirectURIForRequest(request);
  auto config = GetOauth2ConfigForRedirectURI(redirect_uri);
  if (!config) return HTTPError(response, config.error().message(), 500);
  log::Info(gofmt::Sprintf("Callback: %s", RedactedTarget(request)));
  if (std::string err = FormValue(request, "error"); !err.empty()) {
    return HTTPError(
        response,
        tmpl::HTMLEscape(err) + ": " + tmpl::HTMLEscape(FormValue(request, "error_description")),
        400);
  }
  const std::string code = FormValue(request, "code");
  const std::string state = FormValue(request, "state");
  // No code means either an implicit flow answer or the first visit of that flow, which carries
  // neither code nor state.
  if (code.empty()) return HandleImplicitFlow(request, response, state);
  auto app_state = VerifyAppState(request, response, state);
  if (!app_state) return HTTPError(response, app_state.error().message(), 400);

  const context::Context ctx = context::Background();
  std::vector<Param> extra;
  // Workload identity authenticates the client by a signed assertion, the service account token of
  // the cluster, sent as the JWT bearer type of RFC 7523.
  if (use_azure_workload_identity_) {
    auto assertion = GetFederatedServiceAccountToken();
    if (!assertion) {
      return HTTPError(response,
                       gofmt::Sprintf("failed to generate client assertion: %v", assertion.error()),
                       500);
    }
    extra.emplace_back("client_assertion_type",
                       "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    extra.emplace_back("client_assertion", *assertion);
  }
  if (use_pkce_) extra.emplace_back("code_verifier", app_state->pkce_verifier);
  auto token = ExchangeCode(ctx, *client_, *config, code, extra);
  if (!token) {
    return HTTPError(response, gofmt::Sprintf("failed to get token: %v", token.error()), 500);
  }
  const json* id_token_value = jsonread::Find(token->extra, "id_token");
  // A provider may answer with an access token alone; without an ID token there is no identity to
  // sign in, so this ends the login.
  if (id_token_value == nullptr || !id_token_value->is_string()) {
    return HTTPError(response, "no id_token in token response", 500);
  }
  const std::string id_token = id_token_value->get<std::string>();
  auto verified = provider_->Verify(ctx, id_token, settings_);
  if (!verified) {
    log::Warnf("Failed to verify oidc token: %s", verified.error());
    return HTTPError(response, "failed to verify the token", 500);
  }
  const json& claims = verified->claims;
  const std::string sub = jwt::StringField(claims, "sub");
  // Both cache entries get the expiry of the ID token, so they do not outlast the session they
  // belong to.
  const auto expiration = GetTokenExpiration(claims);
  if (auto st = SetValueInEncryptedCache(ctx, FormatAccessTokenCacheKey(sub), token->access_token,
                                         expiration);
      !st) {
    log::Errorf("cannot cache encrypted accessToken: %v (claims=%s)", st.error(),
                ClaimsJSON(claims));
    return HTTPError(response, st.error().message(), 500);
  }
  // Keyed by subject and session ID, while the access token above is keyed by subject alone: two
  // sessions of one user have separate records here but share the access token entry. The redirect
  // URI is stored along with the token.
  const std::string record = OidcTokenCacheToJSON(NewOidcTokenCache(redirect_uri, *token));
  if (auto st = SetValueInEncryptedCache(
          ctx, FormatOidcTokenCacheKey(sub, jwt::StringField(claims, "sid")), record, expiration);
      !st) {
    log::Errorf("cannot cache encrypted oidc token: %v (claims=%s)", st.error(),
                ClaimsJSON(claims));
    return HTTPError(response, st.error().message(), 500);
  }
  if (!id_token.empty()) {
    if (auto st = http::SetTokenCookie(id_token, base_href_, secure_cookie_, response.header);
        !st) {
      return HTTPError(response,
                       gofmt::Sprintf("claims=%s, err=%v", ClaimsJSON(claims), st.error()), 500);
    }
  }
  log::Info(gofmt::Sprintf("Web login successful. Claims: %s", ClaimsJSON(claims)));
  // Debugging shows the tokens on a page in place of the redirect; the cookie is already set by
  // then, so the login itself is complete.
  if (SSODebug()) {
    response.status = 200;
    response.header["Content-Type"] = {"text/html; charset=utf-8"};
    response.body = TokenPage({.id_token = id_token,
                               .refresh_token = token->refresh_token,
                               .redirect_url = redirect_uri_,
                               .claims = claims.dump(2)});
    return;
  }
  Redirect(response, app_state->return_url);
}

// Is called twice in one login. The first request has no state and gets the page that reads the
// fragment; the second, posted by that page, brings the state and the ID token and runs the
// checks. There is no code to exchange, so no tokens are cached and the ID token just becomes the
// cookie.
void ClientApp::HandleImplicitFlow(const httpserver::Request& request,
                                   httpserver::Response& response, const std::string& state) const {
  if (state.empty()) {
    // The provider put the ID token into the fragment, which only the browser sees: the page
    // posts it back with the state.
    response.status = 200;
    response.header["Content-Type"] = {"text/html; charset=utf-8"};
    response.body = std::string(ImplicitPage());
    return;
  }
  auto app_state = VerifyAppState(request, response, state);
  if (!app_state) return HTTPError(response, app_state.error().message(), 400);
  const std::string id_token = FormValue(request, "id_token");
  if (id_token.empty()) {
    return HTTPError(response, "no id_token in the implicit flow's answer", 400);
  }
  auto verified = provider_->Verify(context::Background(), id_token, settings_);
  if (!verified) {
    log::Warnf("Failed to verify oidc token: %s", verified.error());
    return HTTPError(response, "failed to verify the token", 400);
  }
  // A token obtained for another login (replayed or injected) does not carry this one's nonce.
  if (app_state->nonce.empty() || verified->nonce != app_state->nonce) {
    log::WithField("security", 2).Warn("implicit flow ID token with a nonce of another login");
    return HTTPError(response, "the ID token's nonce does not match the login request", 400);
  }
  if (auto st = http::SetTokenCookie(id_token, base_href_, secure_cookie_, response.header); !st) {
    return HTTPError(response,
                     gofmt::Sprintf("claims=%s, err=%v", ClaimsJSON(verified->claims), st.error()),
                     500);
  }
  log::Info(gofmt::Sprintf("Web login successful. Claims: %s", ClaimsJSON(verified->claims)));
  Redirect(response, app_state->return_url);
}

// Returns the token file's text from a cache shared by all logins. The file is looked for on every
// call, before the cache, so removing it ends the use of a cached token at once.
Result<std::string> ClientApp::GetFederatedServiceAccountToken() {
  const char* path = std::getenv(kAzureFederatedTokenFile);
  if (path == nullptr || *path == '\0') {
    return errors::Fail(
        "AZURE_FEDERATED_TOKEN_FILE env variable not found, make sure workload identity is "
        "enabled on the cluster");
  }
  std::error_code ec;
  // Reports only a definite absence; if the check itself fails, for instance on permissions, a
  // cached token can still serve and otherwise the open below gives the error.
  if (!std::filesystem::exists(path, ec) && !ec) {
    return errors::Fail("AZURE_FEDERATED_TOKEN_FILE specified file does not exist");
  }
  {
    // The usual path: while the token is fresh, callbacks read it side by side under the shared
    // lock.
    std::shared_lock lock(azure_.mtx);
    if (azure_.expires >= Clock::now()) return azure_.assertion;
  }
  std::unique_lock lock(azure_.mtx);
  // Asked again because another thread may have refreshed the token between the two locks; this
  // one then returns that result without reading the file. If the file cannot be opened, `expires`
  // stays in the past and the next call tries again.
  if (azure_.expires < Clock::now()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::Fail("open {}: {}", path, std::strerror(errno));
    azure_.assertion.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return errors::Fail("read {}: {}", path, std::strerror(errno));
    azure_.expires = Clock::now() + kAzureAssertionLifetime;
  }
  return azure_.assertion;
}

}  // namespace vuvedu::oidc
