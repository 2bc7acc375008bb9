// Credentials that obtain an access token from a cloud identity service before a tool runs:
// Google Cloud and Azure workload identity.

#include <nlohmann/json.hpp>

#include "platform/ttlcache/ttlcache.h"
#include "util/git/creds.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/util.h"

namespace vuvedu::git {
namespace {

namespace ttlcache = platform::ttlcache;
namespace googleauth = platform::googleauth;

// The name lookup and the token lookup both report this text, so an unusable key reads the same
// from either.
constexpr std::string_view kInvalidGoogleCreds =
    "credentials for Google Cloud Source repositories are invalid";

// Google token sources per key text; they renew their tokens themselves.
ttlcache::Cache<std::shared_ptr<googleauth::TokenSource>>& GoogleTokenSources() {
  // Built on the first call, which C++ makes thread-safe, and then shared by every credentials
  // value in the process.
  static ttlcache::Cache<std::shared_ptr<googleauth::TokenSource>> cache;
  return cache;
}

// Azure tokens per scope, each until five minutes before it expires.
ttlcache::Cache<workloadidentity::Token>& AzureTokens() {
  static ttlcache::Cache<workloadidentity::Token> cache;
  return cache;
}

// A Closer that forgets the store's entry.
class StoreEntryCloser final : public io::Closer {
 public:
  StoreEntryCloser(std::shared_ptr<CredsStore> store, std::string id)
      : store_(std::move(store)), id_(std::move(id)) {}
  errors::Status Close() override {
    // StoreEnviron makes a closer even without a store, so null has to be allowed here. Destroying
    // the closer without calling Close leaves the entry in the store.
    if (store_) store_->Remove(id_);
    return {};
  }

 private:
  std::shared_ptr<CredsStore> store_;
  std::string id_;
};

// Adds the pair to the store and returns its entries with the closer that removes it.
CredsEnviron StoreEnviron(const std::shared_ptr<CredsStore>& store, std::string_view username,
                          std::string_view password) {
  std::string id;
  std::vector<std::string> env;
  // Without a store the id and the list stay empty, but the caller still gets a closer and can
  // call Close without a check.
  if (store) {
    id = store->Add(username, password);
    env = store->Environ(id);
  }
  return CredsEnviron{.closer = std::make_unique<StoreEntryCloser>(store, id),
                      .env = std::move(env)};
}

}  // namespace

std::shared_ptr<const Creds> NewGoogleCloudCreds(std::string_view key_json,
                                                 std::shared_ptr<CredsStore> store) {
  auto creds = std::make_shared<GoogleCloudCreds>();
  creds->store = std::move(store);
  auto parsed =
      googleauth::CredentialsFromJSON(key_json, {std::string(googleauth::kCloudPlatformScope)});
  // A key that cannot be read is logged and leaves creds empty, and the caller still gets an
  // object. GetUserInfo and Environ then fail on each use with kInvalidGoogleCreds.
  if (!parsed) {
    log::Errorf("Failed reading credentials from JSON: %+v", parsed.error());
  } else {
    creds->creds = std::move(*parsed);
  }
  return creds;
}

// Fetches and checks nothing: a null provider becomes an error only when a token is needed that
// the cache does not hold.
std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::shared_ptr<CredsStore> store,
    std::shared_ptr<workloadidentity::TokenProvider> token_provider) {
  auto creds = std::make_shared<AzureWorkloadIdentityCreds>();
  creds->store = std::move(store);
  creds->token_provider = std::move(token_provider);
  return creds;
}

// ---------------------------------------------------------------------------------------------
// Google Cloud

namespace {

// The service account's e-mail address (empty when the key has none).
errors::Result<std::string> GoogleUserName(const std::optional<googleauth::Credentials>& creds) {
  if (!creds) return errors::Fail(errors::Error(std::string(kInvalidGoogleCreds)));
  auto parsed = jsonread::Parse(creds->json);
  if (!parsed || !parsed->is_object()) {
    return errors::Fail("failed to unmarshal Google Cloud credentials: invalid JSON");
  }
  const nlohmann::json& file = *parsed;
  auto email = file.find("client_email");
  // A missing and a null client_email both give the empty name, so such a key still goes on to the
  // token request. A number, as in {"client_email": 5}, is an error.
  if (email == file.end() || email->is_null()) return std::string();
  if (!email->is_string()) {
    return errors::Fail(
        "failed to unmarshal Google Cloud credentials: client_email is not a "
        "string");
  }
  return email->get<std::string>();
}

}  // namespace

errors::Result<UserInfo> GoogleCloudCreds::GetUserInfo(const context::Context&) const {
  auto name = GoogleUserName(creds);
  if (!name) return errors::Fail(errors::Wrap(name.error(), "failed to get username from creds"));
  return UserInfo{.name = *name};
}

errors::Result<std::string> GoogleCloudCreds::AccessToken() const {
  if (!creds) return errors::Fail(errors::Error(std::string(kInvalidGoogleCreds)));
  // The digest keeps the key text, private key included, out of the cache's index. Values built
  // from identical text share one entry, while a single added blank gives another.
  std::string key = util::Sha256Hex(creds->json);
  std::shared_ptr<googleauth::TokenSource> source;
  if (auto hit = GoogleTokenSources().Get(key)) {
    source = *hit;
  } else {
    source = creds->token_source;
    // Stored before the first token is requested, so a failed request still leaves the source in
    // place for the next call.
    GoogleTokenSources().Set(key, source, ttlcache::kNoExpiration);
  }
  auto token = source->Token();
  if (!token) {
    return errors::Fail(
        errors::Wrap(token.error(), "failed to get token from Google Cloud token source"));
  }
  return token->access_token;
}

errors::Result<CredsEnviron> GoogleCloudCreds::Environ() const {
  // The name comes first so that an unreadable key is reported before any request goes out. The
  // store comes last so that a failure leaves no entry behind to remove.
  auto user = GoogleUserName(creds);
  if (!user) return errors::Fail(errors::Wrap(user.error(), "failed to get username from creds"));
  auto token = AccessToken();
  if (!token) {
    return errors::Fail(errors::Wrap(token.error(), "failed to get access token from creds"));
  }
  return StoreEnviron(store, *user, *token);
}

// ---------------------------------------------------------------------------------------------
// Azure workload identity

errors::Result<UserInfo> AzureWorkloadIdentityCreds::GetUserInfo(const context::Context&) const {
  // A constant, so this needs no token and succeeds even with no identity configured.
  return UserInfo{.name = "00000000-0000-0000-0000-000000000000"};
}

errors::Result<std::string> AzureWorkloadIdentityCreds::GetAzureDevOpsAccessToken() const {
  // The key holds the scope and nothing of the provider, so all credentials values in the process
  // share one token. A hit returns before the provider check below.
  std::string key = util::GenerateCacheKey("%s", kAzureDevopsEntraResourceScope);
  if (auto hit = AzureTokens().Get(key)) return hit->AccessToken;
  if (!token_provider) return errors::Fail("failed to get Azure access token: no token provider");
  auto token = token_provider->GetToken(kAzureDevopsEntraResourceScope);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "failed to get Azure access token"));
  // With 3600 seconds left the token is kept for 55 minutes; with 240 the lifetime is not
  // positive.
  auto lifetime = workloadidentity::CalculateCacheExpiryBasedOnTokenExpiry(token->ExpiresOn);
  // A token with five minutes or less left is used once, not kept.
  if (lifetime > std::chrono::nanoseconds::zero()) AzureTokens().Set(key, *token, lifetime);
  return token->AccessToken;
}

void ForgetAzureTokens() {
  // The key must be built exactly as in GetAzureDevOpsAccessToken, or the kept token would stay in
  // use.
  AzureTokens().Delete(util::GenerateCacheKey("%s", kAzureDevopsEntraResourceScope));
}

errors::Result<CredsEnviron> AzureWorkloadIdentityCreds::Environ() const {
  auto token = GetAzureDevOpsAccessToken();
  if (!token) return std::unexpected(token.error());
  // The store gets an empty user name with the token as password. The header is added after the
  // store's own entries and is there even without a store.
  auto environ = StoreEnviron(store, "", *token);
  environ.env.push_back("VUVEDU_GIT_BEARER_AUTH_HEADER=Authorization: Bearer " + *token);
  return environ;
}

}  // namespace vuvedu::git
