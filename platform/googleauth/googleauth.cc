/*
 * Builds credentials from a service-account key and fetches access tokens with it.
 * CredentialsFromJSON checks the key's type and copies its fields into a token source, without
 * signing or sending anything. Token asks reuse_, which calls Fetch when it needs a new token;
 * Fetch signs a JWT with the private key and exchanges it at the token endpoint.
 */
#include "platform/googleauth/googleauth.h"
#include "util/jsonread/jsonread.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace vuvedu::platform::googleauth {
namespace {

constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Exchanges a signed assertion of the service account for an access token.
class ServiceAccountTokenSource final : public TokenSource {
 public:
  // The callback holds this, so the object must stay at one address; CredentialsFromJSON creates
  // it in place with make_shared.
  ServiceAccountTokenSource(std::string email, std::string private_key, std::string key_id,
                            std::string token_url, std::string scope,
                            http::RoundTripperPtr transport)
      : email_(std::move(email)),
        private_key_(std::move(private_key)),
        key_id_(std::move(key_id)),
        token_url_(std::move(token_url)),
        scope_(std::move(scope)),
        transport_(std::move(transport)),
        reuse_([this] { return Fetch(); }) {}

  errors::Result<oauth2::Token> Token() override { return reuse_.GetToken(); }

 private:
  errors::Result<oauth2::Token> Fetch() {
    // The key is read at each fetch, so an unreadable one shows up as a Token error, not when the
    // credentials are made.
    auto signer = oauth2::RSASigner::New(private_key_);
    if (!signer) return std::unexpected(signer.error());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // A key without an id sends no "kid" at all rather than an empty one.
    if (!key_id_.empty()) header["kid"] = key_id_;
    // Times are whole seconds since the Unix epoch, and the assertion lasts one hour: issued at
    // 1000, it expires at 4600. The audience is the same URL the assertion is posted to.
    nlohmann::json claims = {
        {"iss", email_}, {"scope", scope_}, {"aud", token_url_}, {"iat", now}, {"exp", now + 3600}};
    auto assertion = (*signer)->Sign(header.dump(), claims.dump());
    if (!assertion) return std::unexpected(assertion.error());
    // Token takes no context, so the request runs on the background one and a caller has none to
    // cancel it with.
    return oauth2::RetrieveToken(
        context::Background(), transport_, token_url_,
        {{"grant_type", std::string(kJWTBearerGrant)}, {"assertion", *assertion}},
        {*assertion, private_key_});
  }

  std::string email_;
  std::string private_key_;
  std::string key_id_;
  std::string token_url_;
  std::string scope_;
  http::RoundTripperPtr transport_;
  // Declared last, so it is built after the fields Fetch reads and destroyed before them.
  oauth2::ReuseTokenSource reuse_;
};

}  // namespace

errors::Result<Credentials> CredentialsFromJSON(std::string_view json,
                                                const std::vector<std::string>& scopes,
                                                const CredentialsOptions& options) {
  auto parsed = jsonread::Parse(json);
  // Valid JSON that is not an object, such as [], gets this message too; the member lookups below
  // need an object.
  if (!parsed || !parsed->is_object()) return errors::Fail("credentials are not valid JSON");
  const nlohmann::json& key = *parsed;
  if (!key.contains("type")) return errors::Fail("missing 'type' field in credentials");
  std::string type = oauth2::StringMember(key, "type");
  if (type != "service_account") {
    return errors::Fail("unsupported credentials type \"{}\"", type);
  }
  std::string token_url = oauth2::StringMember(key, "token_uri");
  // Covers an empty "token_uri". The chosen URL serves as both endpoint and audience, so the two
  // can't differ.
  if (token_url.empty()) token_url = kDefaultTokenURL;
  std::string scope;
  // Scopes are joined by single spaces: {"a", "b"} gives "a b", and an empty list gives an empty
  // scope.
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  return Credentials{
      .json = std::string(json),
      .token_source = std::make_shared<ServiceAccountTokenSource>(
          oauth2::StringMember(key, "client_email"), oauth2::StringMember(key, "private_key"),
          oauth2::StringMember(key, "private_key_id"), std::move(token_url), std::move(scope),
          options.transport)};
}

}  // namespace vuvedu::platform::googleauth
