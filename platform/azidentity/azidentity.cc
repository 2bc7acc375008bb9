/*
 * Exchanges a projected service account token for an access token. New does the work that is done
 * once: it reads the environment, checks the authority and builds the endpoint address. GetToken
 * does the rest for each call: it reads the token file, joins the scopes and posts the form
 * through oauth2::RetrieveToken. The constructor is private and New refuses empty settings, so
 * GetToken can count on a client id and a file path being present.
 */
#include "platform/azidentity/azidentity.h"

#include <cstdlib>

#include "platform/oauth2/oauth2.h"
#include "util/http/url.h"
#include "util/io/io.h"

namespace vuvedu::platform::azidentity {
namespace {

constexpr std::string_view kAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
// string; New therefore treats unset and empty alike.
std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

errors::Result<std::shared_ptr<DefaultAzureCredential>> DefaultAzureCredential::New(
    const DefaultAzureCredentialOptions& options) {
  auto getenv = options.getenv ? options.getenv : ProcessEnv;
  std::string tenant = getenv("AZURE_TENANT_ID");
  std::string client = getenv("AZURE_CLIENT_ID");
  std::string file = getenv("AZURE_FEDERATED_TOKEN_FILE");
  std::string missing;
  // Collects all missing names before failing, so one run reports them together: with just the
  // tenant set, the list reads "AZURE_CLIENT_ID, AZURE_FEDERATED_TOKEN_FILE".
  for (const auto& [name, value] :
       {std::pair{"AZURE_TENANT_ID", &tenant}, std::pair{"AZURE_CLIENT_ID", &client},
        std::pair{"AZURE_FEDERATED_TOKEN_FILE", &file}}) {
    if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) {
    return errors::Fail(
        "no Azure workload identity is configured: AZURE_TENANT_ID, AZURE_CLIENT_ID and "
        "AZURE_FEDERATED_TOKEN_FILE must be set (missing: {})",
        missing);
  }
  std::string authority = getenv("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = kDefaultAuthorityHost;
  auto url = http::ParseURL(authority);
  if (!url) {
    return errors::Fail(
        errors::Error::Wrap("invalid AZURE_AUTHORITY_HOST \"" + authority + "\"", url.error()));
  }
  // The service account token is sent to this host in the request body, hence no plain http.
  if (url->scheme != "https" || url->host.empty()) {
    return errors::Fail("invalid AZURE_AUTHORITY_HOST \"{}\": an https URL with a host is needed",
                        authority);
  }
  if (!authority.ends_with('/')) authority += '/';
  // std::make_shared could not reach the private constructor.
  auto credential = std::shared_ptr<DefaultAzureCredential>(new DefaultAzureCredential());
  credential->transport_ = options.transport;
  credential->token_url_ = authority + http::QueryEscape(tenant) + "/oauth2/v2.0/token";
  credential->client_id_ = std::move(client);
  credential->token_file_ = std::move(file);
  return credential;
}

errors::Result<AccessToken> DefaultAzureCredential::GetToken(
    const context::Context& ctx, const TokenRequestOptions& options) const {
  if (options.scopes.empty()) return errors::Fail("workload identity: no scope requested");
  // The cluster rotates the projected token: read it for every request.
  auto assertion = io::ReadFile(token_file_);
  if (!assertion) {
    return errors::Fail(errors::Error::Wrap(
        "workload identity: cannot read the service account token file", assertion.error()));
  }
  std::string jwt = *assertion;
  // A line end after the token would otherwise be sent as part of the assertion. A file holding
  // nothing but line ends and spaces is trimmed to nothing and reported as empty below.
  while (!jwt.empty() && (jwt.back() == '\n' || jwt.back() == '\r' || jwt.back() == ' ')) {
    jwt.pop_back();
  }
  if (jwt.empty())
    return errors::Fail("workload identity: the service account token file is empty");
  std::string scope;
  // Scopes travel as one space-separated field: "a" and "b" become "a b".
  for (const auto& s : options.scopes) scope += (scope.empty() ? "" : " ") + s;
  auto token = oauth2::RetrieveToken(ctx, transport_, token_url_,
                                     {{"client_assertion", jwt},
                                      {"client_assertion_type", std::string(kAssertionType)},
                                      {"client_id", client_id_},
                                      {"grant_type", "client_credentials"},
                                      {"scope", scope}},
                                     {jwt});
  if (!token) return std::unexpected(token.error());
  return AccessToken{.token = token->access_token, .expires_on = token->expiry};
}

}  // namespace vuvedu::platform::azidentity
