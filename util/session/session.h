// Who a caller is: the server's own session tokens (HMAC-signed JSON Web Tokens with the
// issuer "vuvedu"), the check of local user names and passwords, token revocation, and the
// readers of the caller's claims from a request context.
//
//   auto mgr = session::SessionManager::New(&settings_mgr, &projects, storage);
//   auto token = (*mgr)->Create("alice:login", 24 * 3600, "");  // id: a new UUID
//   auto v = (*mgr)->VerifyToken(ctx, *token);   // v.claims, v.new_token (renewal), v.err
//   if (auto st = (*mgr)->VerifyUsernamePassword("alice", pw); !st) return st;  // gRPC codes
//   ctx = context::WithValue(ctx, session::kClaimsKey, v.claims);
//   session::Username(ctx);   // "alice"
//
// Subjects: "<account>:login" (password sessions; renewed when less than 5 minutes are
// left), "<account>:apiKey" (API tokens, valid while listed in the account) and
// "proj:<project>:<role>" (project role tokens, valid while listed in the project).
//
// Password checks are throttled per user name: after VUVEDU_SESSION_FAILURE_MAX_FAIL_COUNT
// (5) failures within VUVEDU_SESSION_FAILURE_WINDOW_SECONDS (300; 0: for ever) the user is
// refused without a look at the password. Every refused login gets the same answer,
// "Invalid username or password", after the same randomised delay (0.5 to 1 s in total),
// whether or not the user exists. At most VUVEDU_SESSION_MAX_CACHE_SIZE (10000) failure
// records are kept; a full map drops a random one that is neither "admin"'s nor the user's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/session/middleware.h"
#include "util/session/state.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::vorn {
class ProjectLister;
}
namespace vuvedu::dex {
struct DexTLSConfig;
}
namespace vuvedu::oidc {
class Provider;
}

namespace vuvedu::session {

// The issuer of the tokens this server makes.
inline constexpr char kSessionManagerClaimsIssuer[] = "vuvedu";
// Context keys: the caller's verified claims (a nlohmann::json object, or the empty text for an
// anonymous caller) and the reason authentication failed (an errors::Error).
inline constexpr char kClaimsKey[] = "claims";
inline constexpr char kAuthErrorKey[] = "auth-error";
// Longest accepted user name, in bytes.
inline constexpr size_t kMaxUsernameLength = 32;
// A login token is renewed when less than this is left.
inline constexpr std::chrono::minutes kAutoRegenerateTokenDuration{5};

// The answer to every refused login ("Invalid username or password", Unauthenticated).
const errors::Error& InvalidLoginError();

// Signs `claims` as a compact token with "HS256", "HS384" or "HS512".
errors::Result<std::string> SignToken(std::string_view alg, const nlohmann::json& claims,
                                      std::string_view key);

// A new random (version 4) UUID in its text form.
errors::Result<std::string> NewUUID();

// Splits "<account>:<capability>": the capability is "login" for exactly "login", else
// "apiKey"; a subject without ":" is an account with "apiKey".
std::pair<std::string, std::string> GetSubjectAccountAndCapability(std::string_view subject);

// The result of a token check. `claims` may be set although `err` is (an expired single
// sign-on token gives {"iss": "sso"}).
struct Verification {
  std::optional<nlohmann::json> claims;
  std::string new_token;
  std::optional<errors::Error> err;
};

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual Verification VerifyToken(const context::Context& ctx, const std::string& token) = 0;
};

// Receives the login request counter ("success" or "failure").
class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  virtual void IncLoginRequestCounter(const std::string& status) = 0;
};

// Tokens of this server whose signature was checked, with their claims: a client sends the same
// token with every call, so the signature of a token text is checked once while the key stays
// the same. Only the signature is taken as known: times, account, capability and revocation
// are checked at every use. At most kMaxEntries are kept (all are dropped when full). Safe for
// concurrent use.
class VerifiedTokens {
 public:
  static constexpr size_t kMaxEntries = 4096;
  // The claims of `token` when it was added under the same key; null otherwise.
  std::shared_ptr<const nlohmann::json> Find(const std::string& token, std::string_view key) const;
  // Whether `token` was added (under any key).
  bool Contains(const std::string& token) const {
    std::shared_lock lock(mu_);
    return claims_.contains(token);
  }
  // A token whose signature holds under `key`; a new key drops the tokens of the old one.
  void Add(const std::string& token, std::string_view key,
           std::shared_ptr<const nlohmann::json> claims);

 private:
  mutable std::shared_mutex mu_;
  std::string key_;
  std::unordered_map<std::string, std::shared_ptr<const nlohmann::json>> claims_;
};

// Where the single sign-on provider's tokens are checked when the settings configure Dex: the
// Dex server (its address and TLS settings; null TLS settings mean plain HTTP).
struct SSOOptions {
  std::string dex_server_addr;
  std::shared_ptr<const dex::DexTLSConfig> dex_tls;
};

class SessionManager : public TokenVerifier {
 public:
  // Fails when the settings cannot be read. `projects` may be null (then project role tokens
  // are refused).
  static errors::Result<std::unique_ptr<SessionManager>> New(
      settings::SettingsManager* settings_mgr, const vorn::ProjectLister* projects,
      std::string namespace_, std::shared_ptr<UserStateStorage> storage, SSOOptions sso = {});

  // A token for `subject`, valid for `seconds` (no expiry when 0 or less), with the id `id` (a
  // new UUID when empty).
  errors::Result<std::string> Create(const std::string& subject, int64_t seconds,
                                     const std::string& id);
  // Checks a token of this server: signature (any HMAC algorithm), times, account, capability,
  // revocation, API token listing and password change time; renews a login token near its end.
  Verification Parse(const std::string& token);
  // Checks any bearer token. Tokens of other issuers are the single sign-on provider's (Dex or
  // the configured OIDC provider, discovered on first need): verified for the allowed
  // audiences, refused when revoked (by "jti", else "at_hash"). Without single sign-on they
  // fail with "SSO is not configured". Every refusal reads "failed to verify the token"; an
  // expired one comes with the claims {"iss": "sso"}.
  Verification VerifyToken(const context::Context& ctx, const std::string& token) override;

  // Nothing when the user may log in; else the error to show (with a gRPC code).
  errors::Status VerifyUsernamePassword(const std::string& username, const std::string& password);

  errors::Status RevokeToken(const context::Context& ctx, const std::string& id,
                             std::chrono::milliseconds remaining);
  bool IsTokenRevoked(const std::string& id) const { return storage_->IsTokenRevoked(id); }

  // A copy of the current failure records.
  LoginAttemptsMap GetLoginFailures();

  void CollectMetrics(MetricsRegistry* registry);
  void IncLoginRequestCounter(const std::string& status);

  // Wraps a plain HTTP route in WithAuthMiddleware (middleware.h) with this manager as the
  // token check. The manager must outlive the handlers made.
  std::function<httpserver::Handler(ContextHandler)> AuthMiddlewareFunc(
      bool disabled, bool sso_configured, SetGroupsFromUserInfoFunc set_groups = {});

  // For tests: the wait of the password check, the clock, and the randomised delay switch.
  void set_sleep(std::function<void(std::chrono::nanoseconds)> sleep) { sleep_ = std::move(sleep); }
  void set_now(std::function<std::chrono::system_clock::time_point()> now) {
    now_ = std::move(now);
  }
  void set_verification_delay_noise_enabled(bool on) { verification_delay_noise_enabled_ = on; }

  settings::SettingsManager& settings_manager() { return *settings_mgr_; }

 private:
  SessionManager() = default;
  // Parse, with the token's payload already decoded (its signature not yet checked).
  Verification Parse(const std::string& token, std::optional<nlohmann::json> decoded);
  void UpdateFailureCount(const std::string& username, bool failed);
  std::optional<std::string> PickRandomNonAdminLoginFailure(const LoginAttemptsMap& failures,
                                                            const std::string& username);
  bool ExceededFailedLoginAttempts(const std::string& username);

  // The single sign-on provider, made on first need.
  errors::Result<std::shared_ptr<oidc::Provider>> Provider();

  settings::SettingsManager* settings_mgr_ = nullptr;
  const vorn::ProjectLister* projects_ = nullptr;
  SSOOptions sso_;
  std::mutex prov_mu_;
  std::shared_ptr<oidc::Provider> prov_;
  std::string namespace_;
  std::shared_ptr<UserStateStorage> storage_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::function<std::chrono::system_clock::time_point()> now_;
  bool verification_delay_noise_enabled_ = true;
  std::shared_mutex failed_lock_;
  MetricsRegistry* metrics_registry_ = nullptr;
  VerifiedTokens verified_;
};

// --- Readers of the caller on a request context --------------------------------------------

// The claims under kClaimsKey as an object; nullopt when absent or not an object.
std::optional<nlohmann::json> ClaimsOf(const context::Context& ctx);
// A user identifier is present and authentication did not fail.
bool LoggedIn(const context::Context& ctx);
// For tokens of other issuers the e-mail, preferred user name or name; else the identifier.
std::string Username(const context::Context& ctx);
std::string Iss(const context::Context& ctx);
// "unable to extract token claims" without claims.
errors::Result<std::chrono::system_clock::time_point> Iat(const context::Context& ctx);
std::string GetUserIdentifier(const context::Context& ctx);
std::vector<std::string> Groups(const context::Context& ctx,
                                const std::vector<std::string>& scopes);

}  // namespace vuvedu::session
