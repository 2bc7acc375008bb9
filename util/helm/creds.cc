/*
 * Obtains a registry refresh token for an Azure Container Registry and hands it out as the Helm
 * password. GetAccessToken drives the path: it looks in a process-wide cache keyed by registry
 * host, and on a miss sends an unauthenticated request to provoke a challenge, trades the
 * identity's Azure token for a refresh token, reads that token's expiry and stores it if any
 * lifetime is left. The challenge has to come first, because the exchange takes its URL and
 * service name from it. Failures come back as wrapped errors, except an unreadable expiry, which
 * is only logged and costs no more than the caching.
 */
#include "util/helm/creds.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/ttlcache/ttlcache.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/util.h"

namespace vuvedu::helm {
namespace {

using Clock = std::chrono::system_clock;

// Process-wide: registry refresh tokens by cache key, each with its own lifetime.
platform::ttlcache::Cache<std::string>& TokenCache() {
  // A function-local static is built on first use, so no other static initialiser can reach the
  // cache before it exists.
  static platform::ttlcache::Cache<std::string> cache;
  return cache;
}

constexpr std::string_view kDefaultArmResource = "https://management.azure.com";

std::string ArmResource() {
  const char* value = std::getenv("AZURE_ARM_TOKEN_RESOURCE");
  return value != nullptr && *value != '\0' ? value : std::string(kDefaultArmResource);
}

http::RoundTripperPtr RegistryTransport(bool insecure) {
  http::CurlOptions options;
  options.insecure = insecure;
  options.timeout = std::chrono::seconds(10);
  // Direct connections only: the identity's token must not travel through a proxy.
  options.proxy_func = [](const http::Request&) -> errors::Result<std::optional<std::string>> {
    return std::nullopt;
  };
  return std::make_shared<http::CurlTransport>(std::move(options));
}

// What the exchange needs from a Www-Authenticate header. Both strings are copies, so they outlive
// the header text they were cut from.
struct Challenge {
  std::string realm;
  std::string service;
};

// Sends a GET without credentials to the registry's "/v2/" and parses the answer. Success here
// means being refused: any status but 401, or a 401 without the header, is an error, since there
// is then nothing to exchange against.
errors::Result<Challenge> ChallengeRegistry(http::RoundTripper& transport, std::string_view scheme,
                                            std::string_view host) {
  http::Request request{.method = "GET", .url = gofmt::Sprintf("%s://%s/v2/", scheme, host)};
  auto response = transport.RoundTrip(request);
  if (!response) {
    return errors::Fail(gofmt::Errorf("unable to connect to registry '%w'", response.error()));
  }
  const std::string header = http::HeaderGet(response->header, "Www-Authenticate");
  if (response->status != 401 || header.empty()) {
    return errors::Fail(gofmt::Errorf("registry '%s' did not issue a challenge", host));
  }
  // A header without a blank makes `blank` npos: `kind` is then the whole header and `params`
  // stays empty, so a bare "Bearer" passes the kind check and ends in the missing realm error.
  const std::size_t blank = header.find(' ');
  const std::string kind = header.substr(0, blank);
  // The comparison ignores case, while `kind` keeps the registry's spelling for the error message.
  // The cast to unsigned char matters because std::tolower is undefined for negative char values.
  std::string lower = kind;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "bearer") {
    return errors::Fail(
        gofmt::Errorf("registry does not allow 'Bearer' authentication, got '%s'", kind));
  }
  std::string params = blank == std::string::npos ? "" : header.substr(blank + 1);
  params = params.substr(0, params.find(' '));
  Challenge challenge;
  // Separate flags tell a parameter that is missing from one that is present but empty; only the
  // former is reported below.
  bool has_realm = false, has_service = false;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t comma = params.find(',', start);
    std::string_view piece = std::string_view(params).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t eq = piece.find('=');
    // Without a '=' the whole piece becomes the name and the value stays empty.
    std::string_view name = piece.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
    }
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (name == "realm") {
      challenge.realm = value;
      has_realm = true;
    } else if (name == "service") {
      challenge.service = value;
      has_service = true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!has_realm) return errors::Fail("realm parameter not found in challenge");
  if (!has_service) return errors::Fail("service parameter not found in challenge");
  return challenge;
}

// Trades the identity's Azure token for a registry refresh token. The realm's host is compared
// before the provider is asked, so a mismatch ends the call with no identity token fetched.
// `registry_host` includes the port if the repository URL has one, and the comparison is exact.
errors::Result<std::string> ExchangeToken(http::RoundTripper& transport,
                                          workloadidentity::TokenProvider& provider,
                                          std::string_view registry_host,
                                          const Challenge& challenge) {
  auto realm = http::ParseURL(challenge.realm);
  if (!realm) {
    return errors::Fail(
        gofmt::Errorf("failed to create request to get refresh token: %w", realm.error()));
  }
  // The identity's token goes to the registry that was asked for, never to a host that the
  // challenge names (anyone answering the challenge could name their own).
  if (realm->host != registry_host) {
    return errors::Fail(gofmt::Errorf("challenge realm host %q does not match registry host %q",
                                      realm->host, registry_host));
  }
  auto azure = provider.GetToken(ArmResource() + "/.default");
  if (!azure) {
    return errors::Fail(gofmt::Errorf("failed to get Azure access token: %w", azure.error()));
  }
  // The realm's own path, such as "/oauth2/token", is replaced by the exchange endpoint. raw_path
  // goes with it so that no encoded form of the old path is left beside the new one.
  realm->path = "/oauth2/exchange";
  realm->raw_path.clear();
  http::Request request{.method = "POST", .url = realm->String()};
  request.header["Content-Type"] = {"application/x-www-form-urlencoded"};
  // Both values are escaped because a '&', '+' or '=' inside them would otherwise change how the
  // form is split.
  request.body = "access_token=" + http::QueryEscape(azure->AccessToken) +
                 "&grant_type=access_token&service=" + http::QueryEscape(challenge.service);
  auto response = transport.RoundTrip(request);
  if (!response) {
    return errors::Fail(gofmt::Errorf("unable to connect to registry '%w'", response.error()));
  }
  if (response->status != 200) {
    return errors::Fail(gofmt::Errorf(
        "failed to get refresh token: %s",
        gofmt::Sprintf("%d %s", response->status, http::StatusText(response->status))));
  }
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw, so it
  // can be reported as an ordinary error.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return errors::Fail(gofmt::Errorf("failed to unmarshal response body: %w",
                                      errors::Error("invalid character in JSON object")));
  }
  auto token = body.find("refresh_token");
  // A reply without the field gives an empty token rather than an error; a field of another type,
  // null included, is an error.
  if (token == body.end()) return std::string();
  if (!token->is_string()) {
    return errors::Fail(
        gofmt::Errorf("failed to unmarshal response body: %w",
                      errors::Error("cannot unmarshal refresh_token into a string")));
  }
  return token->get<std::string>();
}

// The "exp" claim of a token read without checking its signature; nullopt when absent or 0.
errors::Result<std::optional<Clock::time_point>> TokenExpiry(std::string_view token) {
  auto claims = jwt::ParseUnverified(token);
  if (!claims) return errors::Fail(gofmt::Errorf("failed to parse JWT: %w", claims.error()));
  auto exp = claims->find("exp");
  if (exp == claims->end() || exp->is_null()) return std::nullopt;
  if (!exp->is_number()) {
    return errors::Fail(gofmt::Errorf("'exp' claim not found or invalid in token: %w",
                                      errors::Error("invalid type for claim")));
  }
  // The claim may carry a fraction, hence the double and the step through milliseconds:
  // 1700000000.5 becomes 1700000000500 ms after the epoch.
  const double seconds = exp->get<double>();
  if (seconds == 0) return std::nullopt;
  return Clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
}

}  // namespace

errors::Result<std::string> AzureWorkloadIdentityCreds::GetAccessToken() const {
  // "myregistry.azurecr.io/charts" gives "myregistry.azurecr.io"; with no slash the whole string
  // is the host. Since the key holds only the host, repositories under different paths of one
  // registry share a token.
  const std::string host = repo_url.substr(0, repo_url.find('/'));
  const std::string key = util::GenerateCacheKey("accesstoken-%s", host);
  if (auto cached = TokenCache().Get(key)) {
    log::Debugf("access token found token in cache");
    return *cached;
  }
  auto transport = RegistryTransport(insecure_skip_verify);
  auto challenge = ChallengeRegistry(*transport, scheme, host);
  if (!challenge) {
    return errors::Fail(
        gofmt::Errorf("failed to challenge Azure Container Registry: %w", challenge.error()));
  }
  // Checked only after a cache miss and a successful challenge, so a cached token is returned even
  // when no provider is set.
  if (!token_provider) return errors::Fail("failed to get Azure access token: no token provider");
  auto token = ExchangeToken(*transport, *token_provider, host, *challenge);
  if (!token) {
    return errors::Fail(
        gofmt::Errorf("failed to get Azure access token after challenge: %w", token.error()));
  }
  // The fallback expiry is the present moment. It stays in place when the token cannot be parsed
  // or has no usable "exp", and the token is still returned to the caller.
  Clock::time_point expiry = Clock::now();
  auto read = TokenExpiry(*token);
  if (!read) {
    log::Warnf("failed to get token expiry from JWT: %v, using current time as fallback",
               read.error().message());
  } else if (*read) {
    expiry = **read;
  } else {
    log::Warnf("failed to get token expiry from JWT: %v, using current time as fallback",
               "'exp' claim not found or invalid in token");
  }
  const auto lifetime = workloadidentity::CalculateCacheExpiryBasedOnTokenExpiry(expiry);
  // A lifetime of zero or less is not stored, so the next call goes through the challenge and the
  // exchange again.
  if (lifetime > std::chrono::nanoseconds::zero()) TokenCache().Set(key, *token, lifetime);
  return *token;
}

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::string repo_url, std::string ca_path, std::string cert_data, std::string key_data,
    bool insecure_skip_verify, std::shared_ptr<workloadidentity::TokenProvider> token_provider) {
  // `scheme` is not a parameter and keeps its default of "https". Callers get a pointer to const,
  // so the fields are meant to be settled here.
  auto creds = std::make_shared<AzureWorkloadIdentityCreds>();
  creds->repo_url = std::move(repo_url);
  creds->ca_path = std::move(ca_path);
  creds->cert_data = std::move(cert_data);
  creds->key_data = std::move(key_data);
  creds->insecure_skip_verify = insecure_skip_verify;
  creds->token_provider = std::move(token_provider);
  return creds;
}

}  // namespace vuvedu::helm
