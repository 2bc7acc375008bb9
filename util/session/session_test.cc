/*
 * Drives a real session manager through the public calls of session.h, with settings read from a
 * seeded test store and the user state in a storage the tests also hold. The common pattern is to
 * issue a token or attempt a login, then change the account, the revoked set, the server key or
 * the clock, and check again. The main fixture swaps the manager's clock and pause for its own
 * fields, so expiry and throttling windows pass without waiting. The single sign-on fixture keeps
 * the real clock and runs a local identity provider. The claim readers are tested last, on
 * hand-made contexts without a manager.
 */
#include "util/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/fakeoidc/provider.h"
#include "util/base64/base64.h"
#include "util/jwt/jwt.h"
#include "util/password/password.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using settings::Account;
using testenv::ScopedEnv;

// The key the fixtures seed as the server's. Tests also sign their own tokens with it, and compare
// against it to notice that a changed key has taken effect.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

class SessionManagerTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    Seed({}, {{"server.secretkey", kKey}});
    // Hashed once per process and shared by the tests: password hashing is slow by design, and
    // SetUp runs before each test.
    static const std::string hash = *password::HashPassword("password1");
    hash_ = hash;
    // The token list starts out empty, so an apiKey token is refused until a test adds its id to
    // the account.
    ASSERT_TRUE(Manager().AddAccount("alice", Account{.password_hash = hash_,
                                                      .capabilities = {"login", "apiKey"},
                                                      .tokens = std::vector<settings::Token>{}}));
    storage_ = NewUserStateStorage(nullptr);
    auto mgr = SessionManager::New(&Manager(), nullptr, settings::testing::kNs, storage_);
    ASSERT_TRUE(mgr) << mgr.error().message();
    mgr_ = std::move(*mgr);
    // The lambda reads now_ at the time of the call, so assigning now_ moves the manager's clock
    // at once. The storage is not given this clock.
    mgr_->set_now([this] { return now_; });
    // Records the pause and returns at once. A test that measures duration must therefore add
    // slept_ to the real time elapsed.
    mgr_->set_sleep([this](std::chrono::nanoseconds d) { slept_.push_back(d); });
  }

  // Reads the claims without checking the signature or times, so it also works on expired or
  // revoked tokens. The text must be a well-formed token, as the result is dereferenced unchecked.
  nlohmann::json Claims(const std::string& token) { return *jwt::ParseUnverified(token); }

  // Cut to whole seconds because the tests compare token times as whole seconds. Starting at 100.4
  // with the expiry rounded down to 3700, the "5 minutes left" case would run at 3400.4 with 299.6
  // s left, and would be renewed against its expectation.
  Clock::time_point now_ = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  std::vector<std::chrono::nanoseconds> slept_;
  std::string hash_;
  // Shared with the manager, which lets a test plant failure records or revoke ids without going
  // through it.
  std::shared_ptr<UserStateStorage> storage_;
  std::unique_ptr<SessionManager> mgr_;
};

TEST_F(SessionManagerTest, IssuesAndVerifiesTokens) {
  auto token = mgr_->Create("alice:login", 3600, "");
  ASSERT_TRUE(token);
  auto claims = Claims(*token);
  EXPECT_EQ(claims["iss"], "vuvedu");
  EXPECT_EQ(claims["sub"], "alice:login");
  EXPECT_EQ(claims["iat"], claims["nbf"]);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 36u);

  auto v = mgr_->VerifyToken(context::Background(), *token);
  ASSERT_FALSE(v.err) << v.err->message();
  EXPECT_EQ((*v.claims)["sub"], "alice");  // the account name alone
  // A full hour is left, far more than the five minutes below which a login token is renewed.
  EXPECT_EQ(v.new_token, "");

  // Without a lifetime the token never expires and is never renewed.
  auto forever = mgr_->Create("alice:login", 0, "id-1");
  EXPECT_FALSE(Claims(*forever).contains("exp"));
  // Ten years on, a token with an expiry of any ordinary length would be refused.
  now_ += 24h * 3650;
  v = mgr_->Parse(*forever);
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.new_token, "");
}

TEST_F(SessionManagerTest, RenewsLoginTokensInTheirLastFiveMinutes) {
  // The limit is strict: 299 s left renews, exactly 300 s does not. An apiKey token is not renewed
  // even at 240 s.
  struct Case {
    std::string subject;
    std::chrono::seconds left;
    bool renewed;
  } cases[] = {{"alice:login", 4min + 59s, true},
               {"alice:login", 5min, false},
               {"alice:apiKey", 4min, false}};
  ASSERT_TRUE(Manager().UpdateAccount("alice", [](Account& a) -> errors::Status {
    // emplace replaces the whole list. Without this entry the apiKey case would fail as unlisted
    // before renewal could matter.
    a.tokens.emplace().push_back({.id = "api-1"});
    return {};
  }));
  const auto issued = now_;
  for (const auto& c : cases) {
    // Back to the common issue time, since the previous case left the clock near its token's end.
    now_ = issued;
    auto token = mgr_->Create(c.subject, 3600, c.subject == "alice:apiKey" ? "api-1" : "");
    // The token expires at issued + 3600 s, so with 299 s to be left the check runs at issued +
    // 3301 s.
    now_ = issued + 1h - c.left;
    auto v = mgr_->Parse(*token);
    ASSERT_FALSE(v.err) << c.subject << " " << v.err->message();
    EXPECT_EQ(!v.new_token.empty(), c.renewed) << c.subject << " " << c.left.count();
    if (c.renewed) {
      auto renewed = Claims(v.new_token);
      // The new token gets the full original lifetime, 3600 s from the moment of renewal, not the
      // 299 s that were left.
      EXPECT_EQ(renewed["exp"].get<int64_t>() - renewed["iat"].get<int64_t>(), 3600);
      EXPECT_EQ(renewed["sub"], "alice:login");
      // Revocation goes by id, so the renewed token has to be revoked under its own.
      EXPECT_NE(renewed["jti"], Claims(*token)["jti"]);
    }
  }
  now_ = issued + 1h + 1s;
  // A one-second token checked in the very second of its issue is still valid. The clock is an
  // hour ahead of real time here, so Create and Parse must agree on which clock they read.
  auto late = mgr_->Parse(*mgr_->Create("alice:login", 1, ""));
  EXPECT_FALSE(late.err);
  now_ = issued;
  auto token = mgr_->Create("alice:login", 60, "");
  now_ += 61s;
  EXPECT_TRUE(mgr_->Parse(*token).err);  // expired
}

TEST_F(SessionManagerTest, AcceptsOnlyHMACSignedTokensWithTheServerKey) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  // Built by hand to choose the algorithm and key, which Create does not offer. There is no "exp",
  // so expiry cannot be the reason for a refusal below.
  nlohmann::json claims = {{"iss", "vuvedu"}, {"iat", now}, {"sub", "alice:login"}, {"jti", "x"}};
  auto hs512 = SignToken("HS512", claims, kKey);
  EXPECT_FALSE(mgr_->Parse(*hs512).err);
  auto other_key = SignToken("HS256", claims, "another key");
  EXPECT_TRUE(mgr_->Parse(*other_key).err);

  const std::string header = base64::EncodeRawURL(R"({"alg":"RS256","typ":"JWT"})");
  const std::string body = base64::EncodeRawURL(claims.dump());
  // The claims are acceptable and the signature is filler. The message names the algorithm, which
  // shows that the refusal does not come from the signature comparison.
  auto rs = mgr_->Parse(header + "." + body + ".c2ln");
  ASSERT_TRUE(rs.err);
  EXPECT_EQ(rs.err->message(), "unexpected signing method: RS256");
  const std::string none = base64::EncodeRawURL(R"({"alg":"none"})");
  // An unsigned token: the trailing dot keeps the three-part shape with an empty signature.
  EXPECT_TRUE(mgr_->Parse(none + "." + body + ".").err);
}

TEST_F(SessionManagerTest, RefusesTokensTheAccountNoLongerAllows) {
  ASSERT_TRUE(Manager().UpdateAccount("alice", [](Account& a) -> errors::Status {
    a.tokens.emplace() = {{.id = "api-1"}, {.id = "api-2"}};
    return {};
  }));
  // Create signs for unlisted ids and even for an account that does not exist. Those conditions
  // are judged when the token is checked, so all five tokens can be made up front.
  auto login = *mgr_->Create("alice:login", 3600, "");
  auto api1 = *mgr_->Create("alice:apiKey", 0, "api-1");
  auto api2 = *mgr_->Create("alice:apiKey", 0, "api-2");
  auto unlisted = *mgr_->Create("alice:apiKey", 0, "api-3");
  auto nobody = *mgr_->Create("bob:login", 0, "");
  // api-2 stays listed in the account, so its refusal can come from the revoked set alone.
  ASSERT_TRUE(mgr_->RevokeToken(context::Background(), Claims(api2)["jti"], 1h));

  // Gives the refusal's message, or an empty text when the token is accepted.
  auto err = [&](const std::string& t) {
    auto v = mgr_->Parse(t);
    return v.err ? v.err->message() : std::string();
  };
  EXPECT_EQ(err(api1), "");
  EXPECT_EQ(err(api2), "token is revoked, please re-login");
  EXPECT_EQ(err(unlisted), "account alice does not have token with id api-3");
  EXPECT_EQ(err(nobody), "account 'bob' does not exist");

  // The password changed after the token was issued.
  const auto later = now_ + 10s;
  // One update prepares two refusals: the login token is now 10 s older than the password, and
  // erasing the first entry unlists api-1 while api-2 stays.
  ASSERT_TRUE(Manager().UpdateAccount("alice", [&](Account& a) -> errors::Status {
    a.password_mtime = later;
    a.tokens->erase(a.tokens->begin());
    return {};
  }));
  EXPECT_EQ(err(login), "account password has changed since token issued");
  // This token also predates the password change, yet the answer names the missing listing.
  EXPECT_EQ(err(api1), "account alice does not have token with id api-1");

  ASSERT_TRUE(Manager().UpdateAccount("alice", [&](Account& a) -> errors::Status {
    a.capabilities = {"apiKey"};
    return {};
  }));
  // Moves issue time up to the password change. Otherwise the new login token would be older than
  // the password, and the missing capability would not be the sole reason to refuse it.
  now_ = later;
  EXPECT_EQ(err(*mgr_->Create("alice:login", 0, "")),
            "account alice does not have 'login' capability");
}

TEST_F(SessionManagerTest, ThrottlesFailedLoginsWithinTheWindow) {
  for (const char* window : {"300", "0"}) {
    SCOPED_TRACE(window);
    // The manager already exists, so the variable has an effect because it is read during the
    // login and not at construction.
    ScopedEnv env("VUVEDU_SESSION_FAILURE_WINDOW_SECONDS", window);
    // Drops the records of the previous round; with the window at 0 they would otherwise throttle
    // alice for ever.
    ASSERT_TRUE(storage_->SetLoginAttempts({}));
    const auto start = now_;
    for (int i = 0; i < 5; ++i) {
      auto st = mgr_->VerifyUsernamePassword("alice", "wrong");
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), InvalidLoginError()));
    }
    EXPECT_EQ(mgr_->GetLoginFailures()["alice"].fail_count, 5);
    // Refused even with the right password, without touching the record.
    now_ = start + 300s;
    // At an age of exactly 300 s the last failure still counts; one second later it no longer
    // does. With a window of 0 it counts at any age, so the last login succeeds in the 300 round
    // alone.
    EXPECT_FALSE(mgr_->VerifyUsernamePassword("alice", "password1"));
    EXPECT_EQ(mgr_->GetLoginFailures()["alice"].fail_count, 5);
    now_ = start + 301s;
    EXPECT_EQ(mgr_->VerifyUsernamePassword("alice", "password1").has_value(),
              std::string(window) == "300");
    now_ = start;
  }
}

TEST_F(SessionManagerTest, RefusedLoginsLookAlikeAndTakeTheSameTime) {
  // An unknown user, a wrong password and a throttled user: same error, same delay rule.
  for (const std::string user : {"nobody", "alice"}) {
    slept_.clear();
    const auto start = std::chrono::steady_clock::now();
    auto st = mgr_->VerifyUsernamePassword(user, "wrong");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), InvalidLoginError()));
    EXPECT_EQ(st.error().message(), "Invalid username or password");
    EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kUnauthenticated);
    // The answer takes at least half a second, made up by one pause (none when the check itself
    // took that long, as on a loaded machine).
    ASSERT_LE(slept_.size(), 1u) << user;
    const auto asleep = slept_.empty() ? std::chrono::nanoseconds(0) : slept_[0];
    // Real time plus the recorded pause: if the check itself took 80 ms, the pause must be at
    // least 420 ms.
    EXPECT_GE(took + asleep, 500ms) << user;
    EXPECT_LT(asleep, 1000ms);
    // Unknown names get a record too, so a stream of invented names fills the map; the size limit
    // tested further down bounds it.
    EXPECT_EQ(mgr_->GetLoginFailures()[user].fail_count, 1);
  }
  // A login that succeeds takes as long.
  auto answered_after = [&](auto call) {
    // Time from earlier calls must not count, so the recorded pauses are cleared before the
    // measurement.
    slept_.clear();
    const auto start = std::chrono::steady_clock::now();
    call();
    auto took = std::chrono::steady_clock::now() - start;
    for (auto d : slept_) took += d;
    return took;
  };
  EXPECT_GE(
      answered_after([&] { EXPECT_TRUE(mgr_->VerifyUsernamePassword("alice", "password1")); }),
      500ms);
  // Success removes the record of the one failure made in the loop above, so alice starts again
  // from zero.
  EXPECT_FALSE(mgr_->GetLoginFailures().contains("alice"));

  // Answered at once: blank passwords and over-long names.
  slept_.clear();
  auto blank = mgr_->VerifyUsernamePassword("alice", "");
  EXPECT_EQ(blank.error().message(), "Blank passwords are not allowed");
  // 33 bytes is one over the limit. The 32-byte name below passes the length check and is refused
  // like any unknown user, with the delay.
  auto long_name = mgr_->VerifyUsernamePassword(std::string(33, 'a'), "x");
  EXPECT_EQ(errors::CodeOf(long_name.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(long_name.error().message(), "Username is too long (32 bytes max)");
  EXPECT_TRUE(slept_.empty());
  EXPECT_GE(answered_after(
                [&] { EXPECT_FALSE(mgr_->VerifyUsernamePassword(std::string(32, 'a'), "x")); }),
            500ms);

  // A disabled account with the right password: no failure recorded.
  ASSERT_TRUE(Manager().UpdateAccount("alice", [](Account& a) -> errors::Status {
    a.enabled = false;
    return {};
  }));
  auto disabled = mgr_->VerifyUsernamePassword("alice", "password1");
  EXPECT_EQ(disabled.error().message(), "Account alice is disabled");
  // The earlier success had cleared alice's record, so finding none here means that this refusal
  // added none.
  EXPECT_FALSE(mgr_->GetLoginFailures().contains("alice"));
}

TEST_F(SessionManagerTest, EvictsARandomRecordButNeverAdminsOrTheUsers) {
  ScopedEnv env("VUVEDU_SESSION_MAX_CACHE_SIZE", "1");
  ASSERT_TRUE(storage_->SetLoginAttempts({{"bob", {now_, 1}}}));
  ASSERT_FALSE(mgr_->VerifyUsernamePassword("carol", "x"));
  auto failures = mgr_->GetLoginFailures();
  EXPECT_EQ(failures.size(), 1u);  // bob, the only other record, made room
  EXPECT_TRUE(failures.contains("carol"));

  ScopedEnv env2("VUVEDU_SESSION_MAX_CACHE_SIZE", "2");
  // The map is full, but its two records are the protected ones: "admin" and the user logging in.
  // Nothing is dropped, and carol's own record goes from 1 to 2.
  ASSERT_TRUE(storage_->SetLoginAttempts({{"admin", {now_, 1}}, {"carol", {now_, 1}}}));
  ASSERT_FALSE(mgr_->VerifyUsernamePassword("carol", "x"));
  failures = mgr_->GetLoginFailures();
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures["carol"].fail_count, 2);

  // Every other record can be drawn, the last one included.
  ScopedEnv env3("VUVEDU_SESSION_MAX_CACHE_SIZE", "3");
  std::set<std::string> evicted;
  // Two records can be drawn. If both are equally likely, 64 draws that all hit the same one have
  // a chance of 2 in 2^64. The loop ends as soon as both have been seen.
  for (int i = 0; i < 64 && evicted.size() < 2; ++i) {
    // Seeded afresh for each draw, as the failed login before it replaced one of the records with
    // dave's.
    ASSERT_TRUE(
        storage_->SetLoginAttempts({{"admin", {now_, 1}}, {"u1", {now_, 1}}, {"u2", {now_, 1}}}));
    ASSERT_FALSE(mgr_->VerifyUsernamePassword("dave", "x"));
    failures = mgr_->GetLoginFailures();
    ASSERT_TRUE(failures.contains("admin"));
    for (const char* u : {"u1", "u2"})
      if (!failures.contains(u)) evicted.insert(u);
  }
  EXPECT_EQ(evicted, (std::set<std::string>{"u1", "u2"}));
}

// A token's checked signature is remembered for later calls, but only under the key it was
// checked with; its times are checked at every use.
TEST_F(SessionManagerTest, KnownTokensAreCheckedAgainWhereItMatters) {
  const auto issued = now_;
  const std::string token = *mgr_->Create("alice:login", 60, "");
  // The first check verifies the signature; the second finds the token already known.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(mgr_->VerifyToken(context::Background(), token).err);
  now_ = issued + 61s;
  auto late = mgr_->VerifyToken(context::Background(), token);
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err->message(), "token has invalid claims: token is expired");
  // The token is valid in time again, so its refusal after the key change can only be about the
  // signature.
  now_ = issued;

  // Many callers at once, each token checked by several.
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(*mgr_->Create("alice:login", 3600, ""));
  std::atomic<int> refused = 0;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      // Caller t starts at token t and steps through all eight, so 50 rounds take each token past
      // each caller at least six times. now_ is a plain field that these threads read, so it must
      // not be assigned while they run.
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (mgr_->VerifyToken(context::Background(), tokens[(t + i) % tokens.size()]).err) {
            ++refused;
          }
        }
      });
    }
  }
  // The threads joined at the end of the block above, so the count is final.
  EXPECT_EQ(refused, 0);

  // A new server key: every token signed with the old one is refused.
  ASSERT_TRUE(Manager().UpdateSecret([](settings::Secret& s) -> errors::Status {
    s.data["server.secretkey"] = "another key of the server, as long";
    return {};
  }));
  // The manager's settings may lag behind the stored secret. Until the new key is in force, the
  // old tokens would still be accepted.
  ASSERT_TRUE(testenv::Eventually([&] {
    auto current = Manager().GetSettings();
    return current.settings && current.settings->server_signature != kKey;
  }));
  // Both tokens were accepted earlier and are known under the old key, so this fails if a
  // remembered signature outlives its key.
  for (const std::string& t : {token, tokens[0]}) {
    auto v = mgr_->VerifyToken(context::Background(), t);
    ASSERT_TRUE(v.err);
    EXPECT_EQ(v.err->message(), "token signature is invalid: signature is invalid");
  }
  EXPECT_FALSE(mgr_->VerifyToken(context::Background(), *mgr_->Create("alice:login", 60, "")).err);
}

TEST_F(SessionManagerTest, HTTPMiddlewareLetsOnlyVerifiedCallersThrough) {
  const std::string token = *mgr_->Create("alice:login", 3600, "");
  // A long token may be split over several cookies: the first holds the number of parts, a colon
  // and the first piece, and the next piece sits in a cookie with the suffix "-1".
  const std::string half1 = token.substr(0, token.size() / 2);
  const std::string half2 = token.substr(token.size() / 2);
  // Makes a user info lookup that either fails or adds one group named after its third argument.
  // The expected "vuvedu-group" thus also shows which text the middleware passes there.
  auto user_info = [](bool ok) -> SetGroupsFromUserInfoFunc {
    return [ok](const context::Context&, const nlohmann::json& claims,
                std::string_view own) -> errors::Result<nlohmann::json> {
      if (!ok) return errors::Fail("user info unavailable");
      nlohmann::json out = claims;
      out["groups"] = {std::string(own) + "-group"};
      return out;
    };
  };
  struct Case {
    std::string name;
    bool disabled = false;
    bool sso = false;
    SetGroupsFromUserInfoFunc set_groups;
    std::string cookie;
    int status;
    std::string body;  // of a refusal
    std::string user;  // the caller the route saw
    std::vector<std::string> groups;
  };
  // A missing or unreadable cookie gives 400, and a token or session that is refused gives 401.
  // The failing lookup without sso must go unnoticed, which shows that it is not consulted then.
  // With authentication off, the route runs without any caller, so the user stays empty.
  std::vector<Case> cases = {
      {.name = "no cookie", .status = 400, .body = "Auth cookie not found\n"},
      {.name = "bad chunk count",
       .cookie = "vuvedu.token=x:y:" + half1,
       .status = 400,
       .body = "Auth cookie not found\n"},
      {.name = "forged", .cookie = "vuvedu.token=a.b.c", .status = 401, .body = "Invalid token\n"},
      {.name = "chunked",
       .cookie = "other=1; vuvedu.token=2:" + half1 + "; vuvedu.token-1=" + half2,
       .status = 200,
       .user = "alice"},
      {.name = "sso groups",
       .sso = true,
       .set_groups = user_info(true),
       .cookie = "vuvedu.token=" + token,
       .status = 200,
       .user = "alice",
       .groups = {"vuvedu-group"}},
      {.name = "sso refused",
       .sso = true,
       .set_groups = user_info(false),
       .cookie = "vuvedu.token=" + token,
       .status = 401,
       .body = "Invalid session\n"},
      {.name = "user info only with sso",
       .set_groups = user_info(false),
       .cookie = "vuvedu.token=" + token,
       .status = 200,
       .user = "alice"},
      {.name = "authentication off", .disabled = true, .status = 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    std::string user;
    std::vector<std::string> groups;
    // Two steps: the manager's settings give a wrapper, and the wrapper turns the route into a
    // handler. The route writes to locals of this iteration, so the handler must not outlive it.
    auto handler = mgr_->AuthMiddlewareFunc(c.disabled, c.sso, c.set_groups)(
        [&](const context::Context& ctx, const httpserver::Request&, httpserver::Response& res) {
          called = true;
          user = Username(ctx);
          groups = Groups(ctx, {"groups"});
          res.body = "served";
        });
    httpserver::Request req{.method = "GET", .target = "/terminal", .path = "/terminal"};
    if (!c.cookie.empty()) req.header["Cookie"] = {c.cookie};
    httpserver::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, c.status);
    // A refused request must not reach the route at all, whatever the response says.
    EXPECT_EQ(called, c.status == 200);
    EXPECT_EQ(res.body, c.status == 200 ? "served" : c.body);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(groups, c.groups);
  }
}

// Tokens of the single sign-on provider, checked against its keys and the revoked set.
class SSOSessionTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    // Started before seeding, because the provider's issuer goes into the settings the manager
    // will read.
    ASSERT_TRUE(idp_.Start());
    Seed({{"url", "https://cd.example.com"},
          {"oidc.config", "name: Fake\nissuer: " + idp_.issuer() + "\nclientID: vorn-cd\n"}},
         {{"server.secretkey", kKey}});
    storage_ = NewUserStateStorage(nullptr);
    auto mgr = SessionManager::New(&Manager(), nullptr, settings::testing::kNs, storage_);
    ASSERT_TRUE(mgr) << mgr.error().message();
    mgr_ = std::move(*mgr);
  }

  // Declared first, so it is destroyed last and outlives the manager that fetches its keys.
  fakeoidc::Provider idp_;
  std::shared_ptr<UserStateStorage> storage_;
  std::unique_ptr<SessionManager> mgr_;
};

TEST_F(SSOSessionTest, ProviderTokens) {
  // The audience "vorn-cd" equals the configured client id. This token's id is revoked further
  // down, so its acceptance here shows that revocation alone makes the difference there.
  auto good = mgr_->VerifyToken(context::Background(),
                                idp_.IssueIDToken("alice", 1h, "", "vorn-cd", {{"jti", "sso-1"}}));
  ASSERT_FALSE(good.err) << good.err->message();
  EXPECT_EQ((*good.claims)["sub"], "alice");
  EXPECT_EQ(good.new_token, "");

  // An expired session is told apart from a bad token by its claims.
  auto expired =
      mgr_->VerifyToken(context::Background(), idp_.IssueIDToken("alice", -1h, "", "vorn-cd"));
  ASSERT_TRUE(expired.err);
  EXPECT_EQ(expired.err->message(), "failed to verify the token");
  EXPECT_EQ(expired.claims, (nlohmann::json{{"iss", "sso"}}));
  // A second provider that the settings do not name. Its token gets the same message as the
  // expired one but no claims, and that difference is what a caller can act on.
  fakeoidc::Provider stranger;
  auto forged =
      mgr_->VerifyToken(context::Background(), stranger.IssueIDToken("alice", 1h, "", "vorn-cd"));
  ASSERT_TRUE(forged.err);
  EXPECT_EQ(forged.err->message(), "failed to verify the token");
  EXPECT_FALSE(forged.claims);

  // Revoked by its id, or by its access-token hash when it has none.
  ASSERT_TRUE(storage_->RevokeToken(context::Background(), "sso-1", 1h));
  ASSERT_TRUE(storage_->RevokeToken(context::Background(), "hash-1", 1h));
  // Each token carries just one of the two identifiers, so both lookups are exercised separately.
  for (const auto& extra :
       {nlohmann::json{{"jti", "sso-1"}}, nlohmann::json{{"at_hash", "hash-1"}}}) {
    auto revoked = mgr_->VerifyToken(context::Background(),
                                     idp_.IssueIDToken("alice", 1h, "", "vorn-cd", extra));
    ASSERT_TRUE(revoked.err);
    EXPECT_EQ(revoked.err->message(), "token is revoked, please re-login");
  }
}

TEST_F(SessionManagerTest, ForeignTokensWithoutSingleSignOn) {
  // The provider is never started: the settings of this fixture name none, so the refusal comes
  // without contacting it.
  fakeoidc::Provider idp;
  auto v = mgr_->VerifyToken(context::Background(), idp.IssueIDToken("alice", 1h));
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err->message(), "SSO is not configured");
}

TEST(SessionClaimReaders, ReadTheCallerFromTheContext) {
  // The e-mail is a decoy: for the server's own issuer, Username gives the subject and ignores it.
  auto ctx = context::WithValue(context::Background(), kClaimsKey,
                                nlohmann::json{{"iss", "vuvedu"},
                                               {"sub", "alice"},
                                               {"iat", 100},
                                               {"groups", {"g1", "g2"}},
                                               {"email", "a@x"}});
  EXPECT_TRUE(LoggedIn(ctx));
  EXPECT_EQ(Username(ctx), "alice");
  EXPECT_EQ(Iss(ctx), "vuvedu");
  EXPECT_EQ(Iat(ctx).value(), Clock::time_point(100s));
  EXPECT_EQ(Groups(ctx, {"groups"}), (std::vector<std::string>{"g1", "g2"}));

  auto sso =
      context::WithValue(context::Background(), kClaimsKey,
                         nlohmann::json{{"iss", "https://idp"}, {"sub", "123"}, {"email", "a@x"}});
  // With a foreign issuer the subject "123" is an opaque id, so the e-mail is shown instead.
  EXPECT_EQ(Username(sso), "a@x");
  // Built on ctx, so the valid claims are still there; the recorded error alone makes the caller
  // count as not logged in.
  auto failed = context::WithValue(ctx, kAuthErrorKey, errors::Error("bad"));
  EXPECT_FALSE(LoggedIn(failed));
  // An anonymous caller is marked by an empty text instead of an object. The readers must take it
  // as having no claims: an empty user name, and an error for the issue time.
  auto anonymous = context::WithValue(context::Background(), kClaimsKey, std::string());
  EXPECT_FALSE(LoggedIn(anonymous));
  EXPECT_EQ(Username(anonymous), "");
  EXPECT_EQ(Iat(anonymous).error().message(), "unable to extract token claims");
}

}  // namespace
}  // namespace vuvedu::session
