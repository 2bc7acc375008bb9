/*
 * Calls the session service's methods directly, without a gRPC server, on a real session manager.
 * The fixture seeds the settings and one account, alice with "password1", and each test builds its
 * own Server around the manager. The manager's login failure counts show whether a call got as far
 * as the password check. The capacity test needs none of this and sets environment variables
 * instead.
 */
#include "server/session/session.h"

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "util/jwt/jwt.h"
#include "util/password/password.h"
#include "util/session/session.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::server::session {
namespace {

using namespace std::chrono_literals;
namespace sess = ::vuvedu::session;
using testenv::ScopedEnv;

class SessionServiceTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    Seed({{"users.session.duration", "0h"}}, {{"server.secretkey", "0123456789abcdef"}});
    // Static, so the hash is computed once and shared by the tests of this fixture.
    static const std::string hash = *password::HashPassword("password1");
    ASSERT_TRUE(Manager().AddAccount(
        "alice", settings::Account{.password_hash = hash, .capabilities = {"login"}}));
    auto mgr = sess::SessionManager::New(&Manager(), nullptr, settings::testing::kNs,
                                         sess::NewUserStateStorage(nullptr));
    ASSERT_TRUE(mgr);
    mgr_ = std::move(*mgr);
    mgr_->set_verification_delay_noise_enabled(false);
  }

  std::unique_ptr<sess::SessionManager> mgr_;
};

TEST_F(SessionServiceTest, CreatesLoginSessions) {
  // No scopes function and no limiter: groups come from the "groups" claim and logins are not
  // limited.
  Server service(mgr_.get(), &Manager(), nullptr, nullptr);
  const auto ctx = context::Background();
  auto ok = service.Create(ctx, {.username = "alice", .password = "password1"});
  ASSERT_TRUE(ok) << ok.error().message();
  auto claims = *jwt::ParseUnverified(ok->token);
  EXPECT_EQ(claims["sub"], "alice:login");
  EXPECT_FALSE(claims.contains("exp"));  // a session duration of 0

  // The first case has valid credentials beside the token, which shows that the token alone is
  // enough for a refusal.
  struct Case {
    sessionpkg::SessionCreateRequest req;
    std::string error;
  } cases[] = {
      {{.username = "alice", .password = "password1", .token = "t"},
       "token-based session creation no longer supported. please upgrade vorncd cli to v0.7+"},
      {{.username = "alice"}, "no credentials supplied"},
      {{.username = "alice", .password = "wrong"}, "Invalid username or password"},
  };
  for (const auto& c : cases) {
    auto r = service.Create(ctx, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(errors::CodeOf(r.error()), errors::Code::kUnauthenticated);
  }
  // Neither the token nor the missing password reached the password check.
  EXPECT_EQ(mgr_->GetLoginFailures()["alice"].fail_count, 1);

  // A context without claims gives a response with every field at its default, not an error.
  auto anon = service.GetUserInfo(ctx);
  EXPECT_EQ(anon, sessionpkg::GetUserInfoResponse{});
  auto with =
      context::WithValue(ctx, sess::kClaimsKey,
                         nlohmann::json{{"iss", "vuvedu"}, {"sub", "alice"}, {"groups", {"g"}}});
  EXPECT_EQ(service.GetUserInfo(with),
            (sessionpkg::GetUserInfoResponse{
                .logged_in = true, .username = "alice", .iss = "vuvedu", .groups = {"g"}}));
}

TEST_F(SessionServiceTest, LimitsConcurrentLogins) {
  // The 51st login while 50 are in progress is refused at once, without a password check.
  auto limiter = NewLoginRateLimiter(LoginCapacity());
  // Destroying a release function does not give its unit back, only calling it does. The functions
  // are kept here so that all 50 units can be returned later.
  std::vector<std::function<void()>> in_progress;
  for (int i = 0; i < 50; ++i) {
    auto unit = limiter();
    ASSERT_TRUE(unit) << i;
    in_progress.push_back(std::move(*unit));
  }
  // The service gets a copy of the limiter, which shares the semaphore and so finds no unit left.
  Server service(mgr_.get(), &Manager(), nullptr, limiter);
  auto refused = service.Create(context::Background(), {.username = "alice", .password = "wrong"});
  ASSERT_FALSE(refused);
  // A wrong password has the same message, so the empty failure list below is what proves that the
  // limiter refused.
  EXPECT_EQ(refused.error().message(), "Invalid username or password");
  EXPECT_TRUE(mgr_->GetLoginFailures().empty());

  // A login gives its unit back on every way out.
  in_progress.back()();
  // Removed after its call, or the loop at the end would release the same unit twice.
  in_progress.pop_back();
  // Takes the one free unit and fails on the password. Had it kept the unit, the correct login
  // after it would be refused.
  EXPECT_FALSE(service.Create(context::Background(), {.username = "alice", .password = "wrong"}));
  EXPECT_EQ(mgr_->GetLoginFailures()["alice"].fail_count, 1);
  EXPECT_TRUE(
      service.Create(context::Background(), {.username = "alice", .password = "password1"}));
  for (auto& done : in_progress) done();
}

TEST(LoginCapacity, DividesByTheReplicas) {
  struct Case {
    const char* count;
    const char* replicas;
    int64_t want;
  } cases[] = {{"", "", 50}, {"", "3", 16}, {"0", "", 0}, {"2", "3", 0}, {"10", "0", 10}};
  for (const auto& c : cases) {
    // Both variables are set in each round, so values from the surrounding environment cannot
    // change the result.
    ScopedEnv a("VUVEDU_MAX_CONCURRENT_LOGIN_REQUESTS_COUNT", c.count);
    ScopedEnv b("VUVEDU_API_SERVER_REPLICAS", c.replicas);
    EXPECT_EQ(LoginCapacity(), c.want) << c.count << "/" << c.replicas;
  }
}

}  // namespace
}  // namespace vuvedu::server::session
