/*
 * Issues, checks and renews the server's HMAC-signed tokens, passes tokens of other issuers to the
 * single sign-on provider, and checks passwords while counting failed logins. A token enters
 * through VerifyToken, which routes it by issuer: own tokens go to Parse, others to the provider
 * from Provider. Signatures that held are remembered in verified_, but times, revocation and
 * account state are examined again on each call. The password path keeps its failure map in the
 * storage under failed_lock_. The free functions at the end read the caller from the claims in a
 * context.
 */
#include "util/session/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/apis/application/v1alpha1/project.h"
#include "util/base64/base64.h"
#include "util/env/env.h"
#include "util/jwt/jwt.h"
#include "util/log/log.h"
#include "util/oidc/client_app.h"
#include "util/oidc/provider.h"
#include "util/password/password.h"
#include "util/rand/rand.h"
#include "util/rbac/claims.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::session {
namespace {

using Clock = std::chrono::system_clock;

constexpr char kFailureMaxFailCountEnv[] = "VUVEDU_SESSION_FAILURE_MAX_FAIL_COUNT";
constexpr char kFailureWindowEnv[] = "VUVEDU_SESSION_FAILURE_WINDOW_SECONDS";
constexpr char kMaxCacheSizeEnv[] = "VUVEDU_SESSION_MAX_CACHE_SIZE";
constexpr int64_t kMaxInt32 = 2147483647;

int64_t MaxFailCount() { return env::ParseNumFromEnv(kFailureMaxFailCountEnv, 5, 1, kMaxInt32); }
// A window of 0 turns ageing off: UpdateFailureCount then drops no old entries, and
// ExceededFailedLoginAttempts refuses a user over the limit however long ago the last failure was.
int64_t FailureWindowSeconds() {
  return env::ParseNumFromEnv(kFailureWindowEnv, 300, 0, kMaxInt32);
}
// Bounds the map of failed logins; the cache of verified tokens has its own limit,
// VerifiedTokens::kMaxEntries.
int64_t MaxCacheSize() { return env::ParseNumFromEnv(kMaxCacheSizeEnv, 10000, 1, kMaxInt32); }

// The digest of an HMAC algorithm name, or null for any other algorithm.
const char* HmacDigest(std::string_view alg) {
  // Matching is exact and limited to these names, so a token whose header says "none" or names an
  // RSA algorithm gets null and VerifySignature refuses it.
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  return nullptr;
}

// Lets unique_ptr release a context on the early returns of Hmac and when the per-thread map is
// cleared.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC of `data`. A context keyed for (digest, key) is prepared once per thread and copied for
// each use: fetching the algorithms and keying them dominates the cost of one short message.
std::string Hmac(const char* digest, std::string_view key, std::string_view data) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::map<std::pair<std::string, std::string>, MacCtx> prepared;
  auto id = std::make_pair(std::string(digest), std::string(key));
  auto it = prepared.find(id);
  if (it == prepared.end()) {
    // The map is bounded because its keys include the signing key: after key changes, contexts for
    // old keys would otherwise pile up. Clearing everything is enough, as an entry is simply
    // prepared again when next needed.
    if (prepared.size() >= 8) prepared.clear();
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             key.size(), params) != 1) {
      // An empty string stands for failure, which a real HMAC can never be; SignToken and
      // VerifySignature both test for it.
      return "";
    }
    it = prepared.emplace(std::move(id), std::move(ctx)).first;
  }
  // Updating and finalising change the context, so they work on a duplicate and the prepared one
  // stays ready for the next message.
  MacCtx ctx(EVP_MAC_CTX_dup(it->second.get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof(out)) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// A bcrypt hash of a fixed text, compared against when the user has no account.
const std::string& kDummyHash() {
  // Made once, on first use, because bcrypt is slow by design. If hashing fails, the text is
  // empty.
  static const std::string hash = [] {
    auto h = password::HashPassword("vuvedu-no-such-account");
    return h ? *h : std::string();
  }();
  return hash;
}

// One generator per thread, so no lock is needed. It serves the login delay and the choice of an
// entry to evict; token ids come from rand::Bytes instead.
std::mt19937_64& SessionRandom() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen;
}

// The claims of a token of this server when its signature (by any HMAC algorithm) holds.
errors::Result<nlohmann::json> VerifySignature(std::string_view token, std::string_view key,
                                               std::optional<nlohmann::json> decoded) {
  // Exactly two dots are required. In "aa.bb.cc" `first` is 2 and `second` is 5, so the signed
  // text is "aa.bb" and the signature "cc".
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return errors::Fail("token is malformed: token contains an invalid number of segments");
  }
  auto header_bytes =
      base64::Decode(token.substr(0, first), {.padded = false, .url_alphabet = true});
  if (!header_bytes) return errors::Fail("token is malformed: could not base64 decode header");
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so
  // broken JSON and JSON of another type fail at the same test.
  auto header = nlohmann::json::parse(*header_bytes, nullptr, false);
  if (!header.is_object()) return errors::Fail("token is malformed: could not JSON decode header");
  const auto alg_it = header.find("alg");
  const std::string alg =
      alg_it != header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  const char* md = HmacDigest(alg);
  if (md == nullptr) {
    std::string shown = "<nil>";
    if (alg_it != header.end()) shown = alg_it->is_string() ? alg : alg_it->dump();
    return errors::Fail("unexpected signing method: {}", shown);
  }
  auto signature =
      base64::Decode(token.substr(second + 1), {.padded = false, .url_alphabet = true});
  const std::string expected = Hmac(md, key, token.substr(0, second));
  // The sizes must agree before the comparison, which reads expected.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a signature was right.
  if (expected.empty() || !signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return errors::Fail("token signature is invalid: signature is invalid");
  }
  nlohmann::json claims;
  // `decoded` must be the payload of this same token, since the signature was checked over the
  // token's text and not over this value.
  if (decoded) {
    claims = std::move(*decoded);
  } else {
    auto payload = base64::Decode(token.substr(first + 1, second - first - 1),
                                  {.padded = false, .url_alphabet = true});
    if (!payload) return errors::Fail("token is malformed: could not base64 decode claim");
    claims = nlohmann::json::parse(*payload, nullptr, false);
  }
  if (!claims.is_object()) return errors::Fail("token is malformed: could not JSON decode claim");
  return claims;
}

// Whether the claims' "exp" and "nbf" admit the token at `now`.
errors::Status CheckTimes(const nlohmann::json& claims, Clock::time_point now) {
  // Seconds are compared as doubles so that fractional times count. With "exp" 100 a token passes
  // at 99.9 and fails at 100.0; with "nbf" 100 it passes from 100.0 on. A missing claim sets no
  // bound.
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return errors::Fail("token has invalid claims: exp is invalid");
    if (now_s >= exp->get<double>())
      return errors::Fail("token has invalid claims: token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return errors::Fail("token has invalid claims: nbf is invalid");
    if (now_s < nbf->get<double>()) {
      return errors::Fail("token has invalid claims: token is not valid yet");
    }
  }
  return {};
}

}  // namespace

// Entries count only for the key they were verified with, so a changed server signature makes
// every lookup miss. The shared pointer keeps the claims alive for the caller even if Add clears
// the map meanwhile.
std::shared_ptr<const nlohmann::json> VerifiedTokens::Find(const std::string& token,
                                                           std::string_view key) const {
  std::shared_lock lock(mu_);
  if (key != key_) return nullptr;
  auto it = claims_.find(token);
  return it == claims_.end() ? nullptr : it->second;
}

void VerifiedTokens::Add(const std::string& token, std::string_view key,
                         std::shared_ptr<const nlohmann::json> claims) {
  std::unique_lock lock(mu_);
  // Entries of an old key must not survive under a new one, and a full map is emptied outright
  // rather than evicting one by one. The cost is only that those tokens have their signatures
  // checked again.
  if (key != key_ || claims_.size() >= kMaxEntries) {
    claims_.clear();
    key_ = std::string(key);
  }
  // When two threads verify the same token at once, the second emplace leaves the first entry in
  // place.
  claims_.emplace(token, std::move(claims));
}

// Shared by the unknown user, the wrong password and the user with too many failures, so that the
// answer does not tell these cases apart.
const errors::Error& InvalidLoginError() {
  static const errors::Error err =
      errors::Error::Sentinel(errors::Code::kUnauthenticated, "Invalid username or password");
  return err;
}

// The signature covers the encoded header, the dot and the encoded claims, which is the same span
// VerifySignature feeds to Hmac. An algorithm outside the HMAC names or a failed HMAC gives an
// error, not an unsigned token.
errors::Result<std::string> SignToken(std::string_view alg, const nlohmann::json& claims,
                                      std::string_view key) {
  const char* md = HmacDigest(alg);
  if (md == nullptr) return errors::Fail("unsupported signing method: {}", alg);
  const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string signing =
      base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump());
  const std::string sig = Hmac(md, key, signing);
  if (sig.empty()) return errors::Fail("signing with {} failed", alg);
  return signing + "." + base64::EncodeRawURL(sig);
}

errors::Result<std::string> NewUUID() {
  auto bytes = rand::Bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  // Sets the version 4 and variant bits of a random UUID: a byte 0xff at index 6 becomes 0x4f, and
  // one at index 8 becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf]);
    out.push_back(kHex[static_cast<unsigned char>(b[i]) & 0xf]);
  }
  return out;
}

// "alice:login" gives alice and login, as does "alice:login:x", since text after a second colon is
// ignored. "alice" and "alice:other" both give apiKey, the kind that Parse also looks up in the
// account's token list.
std::pair<std::string, std::string> GetSubjectAccountAndCapability(std::string_view subject) {
  const auto colon = subject.find(':');
  if (colon == std::string_view::npos) return {std::string(subject), "apiKey"};
  std::string_view second = subject.substr(colon + 1);
  second = second.substr(0, second.find(':'));
  return {std::string(subject.substr(0, colon)), second == "login" ? "login" : "apiKey"};
}

// Settings are read once up front so that a manager is not made when they are unavailable.
// `settings_mgr` and `projects` are kept as plain pointers and must outlive the manager;
// `projects` may be null, in which case Parse refuses project role tokens.
errors::Result<std::unique_ptr<SessionManager>> SessionManager::New(
    settings::SettingsManager* settings_mgr, const vorn::ProjectLister* projects,
    std::string namespace_, std::shared_ptr<UserStateStorage> storage, SSOOptions sso) {
  auto s = settings_mgr->GetSettings();
  if (!s.settings)
    return std::unexpected(s.err.value_or(errors::Error("settings are not available")));
  std::unique_ptr<SessionManager> mgr(new SessionManager());
  mgr->settings_mgr_ = settings_mgr;
  mgr->projects_ = projects;
  mgr->namespace_ = std::move(namespace_);
  mgr->storage_ = std::move(storage);
  // Waiting and the time of day go through these two members, so the delay and expiry logic
  // follows whatever they are set to.
  mgr->sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  mgr->now_ = [] { return Clock::now(); };
  mgr->sso_ = std::move(sso);
  return mgr;
}

// An empty `id` is replaced by a fresh UUID, because Parse refuses account tokens without a "jti".
// The key is read from the settings at each call, so a new token is signed with the current one.
errors::Result<std::string> SessionManager::Create(const std::string& subject, int64_t seconds,
                                                   const std::string& id) {
  std::string jti = id;
  if (jti.empty()) {
    auto uuid = NewUUID();
    if (!uuid) return std::unexpected(uuid.error());
    jti = *uuid;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", kSessionManagerClaimsIssuer},
                           {"iat", now},
                           {"nbf", now},
                           {"sub", subject},
                           {"jti", jti}};
  // With zero or negative `seconds` there is no "exp" claim, and CheckTimes then never treats the
  // token as expired.
  if (seconds > 0) claims["exp"] = now + seconds;
  auto s = settings_mgr_->GetSettings();
  if (!s.settings)
    return std::unexpected(s.err.value_or(errors::Error("settings are not available")));
  return SignToken("HS256", claims, s.settings->server_signature);
}

Verification SessionManager::Parse(const std::string& token) { return Parse(token, std::nullopt); }

// Checks run from the token itself to what it stands for: signature, times, then the project role
// or the account. `decoded` saves decoding the payload again and is used only when the token is
// not in the cache.
Verification SessionManager::Parse(const std::string& token,
                                   std::optional<nlohmann::json> decoded) {
  Verification out;
  auto fail = [&out](errors::Error err) {
    out.err = std::move(err);
    return out;
  };
  auto s = settings_mgr_->GetSettings();
  if (!s.settings) return fail(s.err.value_or(errors::Error("settings are not available")));
  const std::string& key = s.settings->server_signature;
  // Anyone could compute an HMAC made with an empty key, so no token is accepted until a key is
  // set.
  if (key.empty()) return fail(errors::Error("server signature is not set"));
  std::optional<nlohmann::json> claims;
  if (auto known = verified_.Find(token, key)) {
    // A copy, because "sub" is rewritten further down while the cached claims are shared between
    // threads.
    claims = *known;
  } else {
    auto checked = VerifySignature(token, key, std::move(decoded));
    if (!checked) return fail(checked.error());
    // Caching before the remaining checks is sound because a cache hit replaces only the signature
    // check; everything below still runs for it.
    verified_.Add(token, key, std::make_shared<const nlohmann::json>(*checked));
    claims = std::move(*checked);
  }
  if (auto st = CheckTimes(*claims, now_()); !st) return fail(st.error());
  auto iat = jwt::IssuedAtTime(*claims);
  if (!iat) return fail(iat.error());
  const std::string subject = jwt::GetUserIdentifier(*claims);
  const std::string id = jwt::StringField(*claims, "jti");

  // A project role token is looked up among the tokens the project has issued, by role, issue time
  // in whole seconds and id. It has no account, so the account checks and the renewal below do not
  // apply to it.
  if (auto role = rbac::GetProjectRoleFromSubject(subject)) {
    if (projects_ == nullptr)
      return fail(errors::New("project '{}' does not exist", role->project));
    auto proj = projects_->Get(namespace_, role->project);
    if (!proj) return fail(proj.error());
    const int64_t iat_s =
        std::chrono::duration_cast<std::chrono::seconds>(iat->time_since_epoch()).count();
    if (auto t = proj->GetIssuedJWTToken(role->role, iat_s, id); !t) return fail(t.error());
    out.claims = std::move(*claims);
    return out;
  }

  // The claims handed out carry the bare account name, so "alice:login" reaches callers as
  // "alice". The capability is kept apart for the checks below.
  auto [account_name, capability] = GetSubjectAccountAndCapability(subject);
  (*claims)["sub"] = account_name;
  auto account = settings_mgr_->GetAccount(account_name);
  if (!account) return fail(account.error());
  if (!account->enabled) return fail(errors::New("account {} is disabled", account_name));
  if (!account->HasCapability(capability)) {
    return fail(errors::New("account {} does not have '{}' capability", account_name, capability));
  }
  if (id.empty()) {
    return fail(errors::Error(
        "token does not have a unique identifier (jti claim) and cannot be validated"));
  }
  if (storage_->IsTokenRevoked(id)) return fail(errors::Error("token is revoked, please re-login"));
  // An API key must still be listed in its account, so removing it from the list ends its use.
  // Login tokens are not looked up there; revocation and expiry end those.
  if (capability == "apiKey" && account->TokenIndex(id) < 0) {
    return fail(errors::New("account {} does not have token with id {}", account_name, id));
  }
  // The password time is cut to whole seconds because Create writes "iat" that way. A password
  // changed at 100.7 and a token issued at 100.9 with "iat" 100 would otherwise conflict.
  if (account->password_mtime &&
      *iat < std::chrono::time_point_cast<std::chrono::seconds>(*account->password_mtime)) {
    return fail(errors::Error("account password has changed since token issued"));
  }

  // Only login tokens close to expiry are renewed; a token without "exp" is left alone. The old
  // token's claims are still returned, with the replacement beside them in new_token.
  if (auto exp = jwt::ExpirationTime(*claims);
      exp && capability == "login" && *exp - now_() < kAutoRegenerateTokenDuration) {
    auto uuid = NewUUID();
    if (!uuid) return fail(errors::Wrap(uuid.error(), "could not create UUID for new JWT token"));
    // The new token gets the full lifetime of the old one, counted from now: with "iat" 1000 and
    // "exp" 4600 it runs for another 3600 seconds.
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(*exp - *iat).count();
    // The ":login" suffix has to be put back because `account_name` was stripped of it; without it
    // the new token would be read as an API key.
    auto renewed = Create(account_name + ":login", lifetime, *uuid);
    if (!renewed) return fail(errors::Wrap(renewed.error(), "could not create new JWT token"));
    out.new_token = std::move(*renewed);
  }
  out.claims = std::move(*claims);
  return out;
}

Verification SessionManager::VerifyToken(const context::Context& ctx, const std::string& token) {
  // A token seen before needs no decoding to find its issuer, since only tokens of this server are
  // added. If the entry is dropped before Parse looks, Parse decodes and verifies the token in
  // full.
  if (verified_.Contains(token)) return Parse(token, std::nullopt);
  auto claims = jwt::ParseUnverified(token);
  if (!claims) return Verification{.err = claims.error()};
  // The issuer is not yet verified here and merely selects the verifier; either path checks the
  // token before its claims are accepted.
  if (jwt::StringField(*claims, "iss") == kSessionManagerClaimsIssuer) {
    return Parse(token, std::move(*claims));  // the payload is not decoded twice
  }
  auto prov = Provider();
  if (!prov) return Verification{.err = prov.error()};
  auto s = settings_mgr_->GetSettings();
  if (!s.settings) {
    if (s.err) {
      return Verification{
          .err = errors::Wrap(*s.err, "cannot access settings while verifying the token")};
    }
    return Verification{.err =
                            errors::Error("settings are not available while verifying the token")};
  }
  auto verified = (*prov)->Verify(ctx, token, *s.settings);
  if (!verified) {
    log::Warn("Failed to verify session token: " + verified.error().message());
    // The cause goes to the log and the caller gets a general text. `err` stays set even when
    // claims are added, so claims alone do not mean success.
    Verification out{.err = errors::Error("failed to verify the token")};
    // Callers tell an expired session from a bad token by these claims.
    if (errors::Is(verified.error(), oidc::ErrTokenExpired())) {
      out.claims = nlohmann::json{{"iss", "sso"}};
    }
    return out;
  }
  std::string id;
  if (const auto it = verified->claims.find("jti");
      it != verified->claims.end() && it->is_string()) {
    id = it->get<std::string>();
  } else {
    log::Warn("token does not have jti claim");
  }
  // Without a "jti" the access token hash serves as the id for the revocation lookup.
  if (id.empty()) id = verified->access_token_hash;
  if (storage_->IsTokenRevoked(id))
    return Verification{.err = errors::Error("token is revoked, please re-login")};
  return Verification{.claims = std::move(verified->claims)};
}

// The lock is held while the provider is made, so concurrent first calls share one. Once set, it
// is returned without reading the settings again; a call that fails before that stores nothing,
// and the next one tries afresh.
errors::Result<std::shared_ptr<oidc::Provider>> SessionManager::Provider() {
  std::lock_guard lock(prov_mu_);
  if (prov_) return prov_;
  auto s = settings_mgr_->GetSettings();
  if (!s.settings)
    return std::unexpected(s.err.value_or(errors::Error("settings are not available")));
  if (!s.settings->IsSSOConfigured()) return errors::Fail("SSO is not configured");
  // Made on first need, so that a server without single sign-on never loads the HTTP client.
  // Requests to the issuer go to Dex itself when Dex is the provider (the issuer URL names
  // this server's own proxy of it).
  const bool use_dex = !s.settings->dex_config.empty() && s.settings->oidc_config_raw.empty();
  auto client =
      oidc::NewSSOHTTPClient(*s.settings, use_dex, sso_.dex_server_addr, sso_.dex_tls.get());
  prov_ = oidc::NewOIDCProvider(s.settings->IssuerURL(), std::move(client));
  return prov_;
}

bool SessionManager::ExceededFailedLoginAttempts(const std::string& username) {
  // The entry is copied out so that the lock is not held while the limits are read and the warning
  // is written.
  std::optional<LoginAttempts> attempt;
  {
    std::shared_lock lock(failed_lock_);
    auto& attempts = storage_->GetLoginAttempts();
    if (auto it = attempts.find(username); it != attempts.end()) attempt = it->second;
  }
  if (!attempt) return false;
  const int64_t window = FailureWindowSeconds();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - attempt->last_failed);
  // With a limit of 5 and a window of 300, a user with five failures is refused while the last one
  // is at most 300 whole seconds old. Refused attempts are not counted by VerifyUsernamePassword,
  // so they do not extend the wait.
  if (attempt->fail_count >= MaxFailCount() && (window == 0 || age.count() <= window)) {
    log::Warnf("User %s had too many failed logins (%d)", username, attempt->fail_count);
    return true;
  }
  return false;
}

errors::Status SessionManager::VerifyUsernamePassword(const std::string& username,
                                                      const std::string& password) {
  if (password.empty()) {
    return std::unexpected(
        errors::Error(errors::Code::kUnauthenticated, "Blank passwords are not allowed"));
  }
  // Refused before any lookup, so overlong names do not enter the failure map.
  if (username.size() > kMaxUsernameLength) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      fmt::format("Username is too long ({} bytes max)", kMaxUsernameLength)));
  }
  const auto start = std::chrono::steady_clock::now();
  // Stretches the answer to a random total between 500 ms and just under a second, counted from
  // `start`. If the check took 80 ms and the noise is 200 ms, the target is 700 ms and the sleep
  // 620 ms. Work that already took longer is not delayed further.
  auto delayed = [&](errors::Status result) {
    if (verification_delay_noise_enabled_) {
      std::uniform_int_distribution<int64_t> noise(0, 499'999'999);
      const auto target =
          std::chrono::milliseconds(500) + std::chrono::nanoseconds(noise(SessionRandom()));
      const auto wait = target - (std::chrono::steady_clock::now() - start);
      if (wait > std::chrono::nanoseconds::zero()) sleep_(wait);
    }
    return result;
  };

  if (ExceededFailedLoginAttempts(username)) return delayed(std::unexpected(InvalidLoginError()));

  auto account = settings_mgr_->GetAccount(username);
  if (!account) {
    // As long as a wrong password takes, so that the answer does not show which names exist.
    (void)password::VerifyPassword(password, kDummyHash());
    // Only a missing account counts as a failed login; other lookup errors are passed on without
    // touching the count.
    if (errors::HasCode(account.error(), errors::Code::kNotFound)) {
      UpdateFailureCount(username, true);
      return delayed(std::unexpected(InvalidLoginError()));
    }
    return delayed(std::unexpected(account.error()));
  }
  if (!password::VerifyPassword(password, account->password_hash).valid) {
    UpdateFailureCount(username, true);
    return delayed(std::unexpected(InvalidLoginError()));
  }
  // The account's state is reported only after the password proved right, so these distinct
  // messages do not reach someone who merely guesses names. Neither refusal changes the failure
  // count.
  if (!account->enabled) {
    return delayed(std::unexpected(errors::Error(errors::Code::kUnauthenticated,
                                                 fmt::format("Account {} is disabled", username))));
  }
  if (!account->HasCapability("login")) {
    return delayed(std::unexpected(
        errors::Error(errors::Code::kUnauthenticated,
                      fmt::format("Account {} does not have {} capability", username, "login"))));
  }
  UpdateFailureCount(username, false);
  return delayed({});
}

std::optional<std::string> SessionManager::PickRandomNonAdminLoginFailure(
    const LoginAttemptsMap& failures, const std::string& username) {
  // Points into `failures` to avoid copying every name; the chosen name is returned as a copy, so
  // the caller can erase the entry and still log it.
  std::vector<const std::string*> candidates;
  candidates.reserve(failures.size());
  for (const auto& [name, attempt] : failures) {
    // "admin" keeps its count, so a flood of failures for other names cannot push it out, and
    // neither can the user now being counted be evicted.
    if (name != "admin" && name != username) candidates.push_back(&name);
  }
  if (candidates.empty()) return std::nullopt;
  // Every position, the last one included, can be drawn.
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  return *candidates[pick(SessionRandom())];
}

void SessionManager::UpdateFailureCount(const std::string& username, bool failed) {
  // The exclusive lock spans reading, changing and storing the map; two failures handled at once
  // would otherwise each add one to the same old count and lose one.
  std::unique_lock lock(failed_lock_);
  LoginAttemptsMap failures = storage_->GetLoginAttempts();
  const int64_t window = FailureWindowSeconds();
  const auto now = now_();
  if (window > 0) {
    // This covers the user's own entry too, so a failure after the window has passed starts again
    // from 1.
    size_t expired = std::erase_if(failures, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last_failed)
                 .count() > window;
    });
    if (expired > 0)
      log::Infof("Expired %d entries from session cache due to max age reached", expired);
  }
  const int64_t max_size = MaxCacheSize();
  if (failed && static_cast<int64_t>(failures.size()) >= max_size) {
    log::Warnf("Session cache size exceeds %d entries, removing random entry", max_size);
    // When only "admin" and this user are present there is no victim, and the map is allowed to
    // grow past its limit.
    if (auto victim = PickRandomNonAdminLoginFailure(failures, username)) {
      failures.erase(*victim);
      log::Infof("Deleted entry for user %s from cache", *victim);
    }
  }
  if (failed) {
    LoginAttempts& attempt = failures[username];
    attempt.fail_count += 1;
    attempt.last_failed = now;
    log::Warnf("User %s failed login %d time(s)", username, attempt.fail_count);
  } else if (auto it = failures.find(username); it != failures.end() && it->second.fail_count > 0) {
    // A successful login forgets the earlier failures entirely instead of lowering the count.
    failures.erase(it);
  }
  // A storage failure is only logged, so it does not change the outcome of the login being
  // checked.
  if (auto st = storage_->SetLoginAttempts(std::move(failures)); !st) {
    log::Errorf("Could not update login attempts: %v", st.error().message());
  }
}

errors::Status SessionManager::RevokeToken(const context::Context& ctx, const std::string& id,
                                           std::chrono::milliseconds remaining) {
  return storage_->RevokeToken(ctx, id, remaining);
}

// Returns a copy made under the lock, so the caller can walk it while logins go on.
LoginAttemptsMap SessionManager::GetLoginFailures() {
  std::shared_lock lock(failed_lock_);
  return storage_->GetLoginAttempts();
}

// A null registry is accepted and makes IncLoginRequestCounter do nothing. The pointer is not
// owned and must stay valid while logins are counted.
void SessionManager::CollectMetrics(MetricsRegistry* registry) {
  metrics_registry_ = registry;
  if (registry == nullptr) log::Warn("Metrics registry is not set, metrics will not be collected");
}

void SessionManager::IncLoginRequestCounter(const std::string& status) {
  if (metrics_registry_ != nullptr) metrics_registry_->IncLoginRequestCounter(status);
}

// --- Claim readers ---------------------------------------------------------------------------

std::optional<nlohmann::json> ClaimsOf(const context::Context& ctx) {
  std::any value = ctx.Value(kClaimsKey);
  // The pointer form of any_cast gives null for an empty value or another type instead of
  // throwing, so such a context reads as having no claims.
  if (const auto* json = std::any_cast<nlohmann::json>(&value); json && json->is_object()) {
    return *json;
  }
  return std::nullopt;
}

// Claims alone are not enough: an error stored under kAuthErrorKey makes the caller count as
// logged out even when an identifier is present.
bool LoggedIn(const context::Context& ctx) {
  return !GetUserIdentifier(ctx).empty() && !ctx.Value(kAuthErrorKey).has_value();
}

std::string Username(const context::Context& ctx) {
  auto claims = ClaimsOf(ctx);
  if (!claims) return "";
  if (jwt::StringField(*claims, "iss") != kSessionManagerClaimsIssuer) {
    // For other issuers the first non-empty claim wins, so a token with an empty "email" and
    // "preferred_username" of "al" shows "al". If all three are empty, the user identifier is
    // used, as it is for this server's own tokens.
    for (const char* name : {"email", "preferred_username", "name"}) {
      if (auto v = jwt::StringField(*claims, name); !v.empty()) return v;
    }
  }
  return jwt::GetUserIdentifier(*claims);
}

std::string Iss(const context::Context& ctx) {
  auto claims = ClaimsOf(ctx);
  return claims ? jwt::StringField(*claims, "iss") : "";
}

errors::Result<Clock::time_point> Iat(const context::Context& ctx) {
  auto claims = ClaimsOf(ctx);
  if (!claims) return errors::Fail("unable to extract token claims");
  return jwt::IssuedAtTime(*claims);
}

std::string GetUserIdentifier(const context::Context& ctx) {
  auto claims = ClaimsOf(ctx);
  return claims ? jwt::GetUserIdentifier(*claims) : "";
}

std::vector<std::string> Groups(const context::Context& ctx,
                                const std::vector<std::string>& scopes) {
  auto claims = ClaimsOf(ctx);
  return claims ? jwt::GetGroups(*claims, scopes) : std::vector<std::string>{};
}

}  // namespace vuvedu::session
