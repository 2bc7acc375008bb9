/*
 * Exercises the account service against real settings, session and RBAC objects instead of mocks.
 * The fixture seeds three accounts and a small policy, and `As` fakes a login by placing claims in
 * a context, so a test picks user, issuer and token age without signing a token. The tests then
 * call the service methods directly, without gRPC, and check the results along with error codes
 * and message text. Some also go around the service, through the fixture's managers, to prepare an
 * account or confirm that a change took effect.
 */
#include "server/account/account.h"

#include <gtest/gtest.h>

#include "util/jwt/jwt.h"
#include "util/password/password.h"
#include "util/rbac/builtin.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/session/session.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::server::account {
namespace {

using namespace std::chrono_literals;
namespace sess = ::vuvedu::session;

// Gives each test its own service and accounts, so changed passwords, tokens and failed logins do
// not carry over from one test to the next.
class AccountServiceTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    Seed({}, {{"server.secretkey", "0123456789abcdef"}});
    // Static, so the costly password hash is computed once and shared by the accounts of all
    // tests.
    static const std::string hash = *password::HashPassword("password1");
    for (const char* name : {"alice", "bob", "carol"}) {
      // Carol gets "login" twice and so lacks "apiKey", which makes her the account that can't
      // hold tokens. Alice and bob have both capabilities.
      ASSERT_TRUE(Manager().AddAccount(
          name, settings::Account{
                    .password_hash = hash,
                    .capabilities = {"login", name == std::string("carol") ? "login" : "apiKey"}}));
    }
    auto mgr = sess::SessionManager::New(&Manager(), nullptr, settings::testing::kNs,
                                         sess::NewUserStateStorage(nullptr));
    ASSERT_TRUE(mgr);
    mgr_ = std::move(*mgr);
    // Keeps failed password checks from adding delay to the tests, some of which fail on purpose
    // several times.
    mgr_->set_verification_delay_noise_enabled(false);
    enf_ = rbac::NewEnforcer(nullptr, settings::testing::kNs, "vuvedu-rbac-cm");
    ASSERT_TRUE(enf_->SetBuiltinPolicy(std::string(rbac::BuiltinPolicyCSV())));
    // bob administers accounts; a group may read them.
    ASSERT_TRUE(
        enf_->SetUserPolicy("p, bob, accounts, *, *, allow\n"
                            "p, alice, applications, get, default/app, allow\n"));
    // The claims enforcer is what ties the claims made by `As` to the policy. It is kept in a
    // member because the enforcer goes on calling it after `SetUp` returns.
    claims_enf_ = rbac::NewRBACPolicyEnforcer(enf_.get(), nullptr);
    enf_->SetClaimsEnforcerFunc(claims_enf_->Func());
    service_ = std::make_unique<Server>(mgr_.get(), &Manager(), enf_.get(), settings::testing::kNs);
  }

  // Backdates the `iat` claim by `age`: with 301s the token looks issued 301 seconds ago, just
  // past the five minutes a password change allows.
  context::Context As(const std::string& sub, const std::string& iss = "vuvedu",
                      std::chrono::seconds age = 0s) {
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() - age).time_since_epoch())
                         .count();
    return context::WithValue(context::Background(), sess::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", iss}, {"iat", iat}});
  }

  // Members are destroyed in reverse order. The service holds raw pointers to the session manager
  // and the enforcer, so it is declared last and goes first.
  std::unique_ptr<sess::SessionManager> mgr_;
  std::shared_ptr<rbac::Enforcer> enf_;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_enf_;
  std::unique_ptr<Server> service_;
};

TEST_F(AccountServiceTest, OwnAccountAlwaysOthersByRight) {
  // `get` and `update` are the expected outcomes of reading the account and of creating a token on
  // it.
  struct Case {
    std::string who;
    std::string iss;
    std::string account;
    bool get;
    bool update;
  } cases[] = {
      {"alice", "vuvedu", "alice", true, true},         // own local account
      {"alice", "vuvedu", "bob", false, false},         // no right
      {"alice", "https://idp", "alice", false, false},  // same name, not a local session
      {"bob", "vuvedu", "alice", true, true},           // accounts rights
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " -> " + c.account + " (" + c.iss + ")");
    auto ctx = As(c.who, c.iss);
    auto got = service_->GetAccount(ctx, {.name = c.account});
    EXPECT_EQ(got.has_value(), c.get);
    if (!got) {
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kPermissionDenied);
      // Pins both layers of wrapping: the method's own text, then the one from the shared
      // permission check. The enforcer's reason after them is left open.
      EXPECT_TRUE(got.error().message().starts_with("permission denied to get account " +
                                                    c.account + ": permission denied for account " +
                                                    c.account + " with action get: "))
          << got.error().message();
    }
    // The id includes user and issuer because alice's account receives tokens from two rows,
    // "t-alicevuvedu" and "t-bobvuvedu". One shared id would make the second fail as a duplicate
    // and look like a denial.
    auto created = service_->CreateToken(ctx, {.name = c.account, .id = "t-" + c.who + c.iss});
    EXPECT_EQ(created.has_value(), c.update);
  }
  auto listed = service_->ListAccounts(As("bob"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->items.size(), 4u);  // admin, alice, bob, carol
  // Alice has no right on accounts, so the list shrinks to her own instead of failing.
  auto own = service_->ListAccounts(As("alice"));
  ASSERT_EQ(own->items.size(), 1u);
  EXPECT_EQ(own->items[0].name, "alice");
}

TEST_F(AccountServiceTest, IssuesListsAndDeletesTokens) {
  auto ctx = As("alice");
  // Seeds a token with a very early issue time, written past the service. The new token is
  // appended after it, so seeing "new" first below proves the sorting and not the stored order.
  ASSERT_TRUE(Manager().UpdateAccount("alice", [](settings::Account& a) -> errors::Status {
    a.tokens = std::vector<settings::Token>{{.id = "old", .issued_at = 100}};
    return {};
  }));
  auto forever = service_->CreateToken(ctx, {.name = "alice", .expires_in = 0, .id = "new"});
  ASSERT_TRUE(forever) << forever.error().message();
  // A lifetime of 0 must leave the `exp` claim out of the token itself, not only store 0 in the
  // account.
  EXPECT_FALSE(jwt::ParseUnverified(forever->token)->contains("exp"));
  EXPECT_FALSE(mgr_->Parse(forever->token).err);
  auto account = service_->GetAccount(ctx, {.name = "alice"});
  ASSERT_EQ(account->tokens.size(), 2u);
  EXPECT_EQ(account->tokens[0].id, "new");  // newest first
  EXPECT_EQ(account->tokens[0].expires_at, 0);

  auto dup = service_->CreateToken(ctx, {.name = "alice", .id = "new"});
  EXPECT_EQ(dup.error().message(),
            "failed to update account with new token: account already has token with id 'new'");
  // Carol passes the permission check, as the account is her own, so the failure comes from the
  // missing capability.
  auto no_key = service_->CreateToken(As("carol"), {.name = "carol"});
  EXPECT_EQ(
      no_key.error().message(),
      "failed to update account with new token: account 'carol' does not have apiKey capability");

  ASSERT_TRUE(service_->DeleteToken(ctx, {.name = "alice", .id = "new"}));
  // The token text has not changed, yet it stops working: parsing also requires the account to
  // still list its id, so deleting the entry revokes the token.
  EXPECT_EQ(mgr_->Parse(forever->token).err->message(),
            "account alice does not have token with id new");
  // A second delete is an error, and its not-found code survives the wrapping.
  auto gone = service_->DeleteToken(ctx, {.name = "alice", .id = "new"});
  EXPECT_EQ(errors::CodeOf(gone.error()), errors::Code::kNotFound);
}

TEST_F(AccountServiceTest, ChangesPasswords) {
  struct Case {
    std::string password;
    // The lengths 5, 8 and 33 lie below, on the lower edge of and just above the 8 to 32
    // characters the pattern accepts.
    bool ok;
  } patterns[] = {{"12345", false}, {"12345678", true}, {std::string(33, 'x'), false}};
  for (const auto& c : patterns) {
    auto r = service_->UpdatePassword(
        As("alice"), {.new_password = c.password, .current_password = "password1"});
    EXPECT_EQ(r.has_value(), c.ok) << c.password.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "new password does not match the following expression: ^.{8,32}$");
      continue;
    }
    // The accepted change replaced alice's password. Putting "password1" back lets the next row
    // pass the current-password check and reach the pattern.
    ASSERT_TRUE(Manager().UpdateAccount("alice", [](settings::Account& a) -> errors::Status {
      a.password_hash = *password::HashPassword("password1");
      return {};
    }));
  }

  // A wrong current password counts as a failed login; past the limit even the right one fails.
  for (int i = 0; i < 5; ++i) {
    auto r = service_->UpdatePassword(As("alice"),
                                      {.new_password = "newpassword", .current_password = "bad"});
    EXPECT_EQ(r.error().message(), "current password does not match");
    EXPECT_EQ(errors::CodeOf(r.error()), errors::Code::kInvalidArgument);
  }
  // Exactly five: the correct passwords given earlier in the test left nothing in the count.
  EXPECT_EQ(mgr_->GetLoginFailures()["alice"].fail_count, 5);
  // The right password is refused too, so the lockout covers password changes as well as logins.
  EXPECT_FALSE(service_->UpdatePassword(
      As("alice"), {.new_password = "newpassword", .current_password = "password1"}));

  // An administrator gives the own current password and needs the right on the account.
  EXPECT_TRUE(service_->UpdatePassword(
      As("bob"),
      {.new_password = "newpassword", .current_password = "password1", .name = "alice"}));
  // Carol's password is right, so the refusal shows that the right on the account is checked as
  // well.
  auto denied = service_->UpdatePassword(
      As("carol"),
      {.new_password = "newpassword", .current_password = "password1", .name = "alice"});
  EXPECT_TRUE(denied.error().message().starts_with("permission denied: "))
      << denied.error().message();

  // Single sign-on callers: only with a fresh token.
  auto old = service_->UpdatePassword(As("bob", "https://idp", 301s),
                                      {.new_password = "newpassword", .name = "alice"});
  EXPECT_EQ(old.error().message(),
            "SSO token is too old. Please use 'vorncd relogin' to get a new token");
  EXPECT_TRUE(service_->UpdatePassword(As("bob", "https://idp", 10s),
                                       {.new_password = "newpassword", .name = "alice"}));
}

// A server without authentication (core mode) sees no session: a named account's password is
// changed without a current password, under the same pattern; a session-less call to a server
// with authentication is still refused.
TEST_F(AccountServiceTest, ChangesPasswordsWithoutASessionOnlyWithoutAuthentication) {
  // Shares its managers and enforcer with the fixture's service, so the two differ only in the
  // flag.
  Server no_auth(mgr_.get(), &Manager(), enf_.get(), settings::testing::kNs,
                 /*disable_auth=*/true);
  // Without claims the caller is not alice, so the call still reaches the enforcer. Enforcement is
  // switched off to let it through, as on a server without authentication.
  enf_->EnableEnforce(false);
  const context::Context none = context::Background();
  auto short_one = no_auth.UpdatePassword(none, {.new_password = "short", .name = "alice"});
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(),
            "new password does not match the following expression: ^.{8,32}$");
  ASSERT_TRUE(no_auth.UpdatePassword(none, {.new_password = "newpassword", .name = "alice"}));
  // Verifies through the session manager that the new password was really stored.
  EXPECT_TRUE(mgr_->VerifyUsernamePassword("alice", "newpassword"));

  // With enforcement back on, the fixture's service must refuse the same kind of call, and the
  // last check shows that the password stayed as it was.
  enf_->EnableEnforce(true);
  auto refused = service_->UpdatePassword(none, {.new_password = "otherpassword", .name = "alice"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mgr_->VerifyUsernamePassword("alice", "newpassword"));
}

TEST_F(AccountServiceTest, AnswersCanI) {
  auto ctx = As("alice");
  auto bad_action = service_->CanI(ctx, {.resource = "applications", .action = "read"});
  EXPECT_EQ(errors::CodeOf(bad_action.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(bad_action.error().message(),
            "[get create update delete sync override action invoke] does not contain read");
  auto bad_resource = service_->CanI(ctx, {.resource = "pods", .action = "get"});
  // Compares only the start of the list, so resources added at its end do not break the test.
  EXPECT_TRUE(bad_resource.error().message().starts_with("[clusters projects applications"));

  struct Case {
    std::string subresource;
    std::string want;
  } cases[] = {
      {"default/vorncd/app", "yes"},   // the server's namespace: project/name
      {"default/app", "yes"},          // two parts: as given
      {"default/other-ns/app", "no"},  // another namespace: all three parts
      {"other/app", "no"},
  };
  for (const auto& c : cases) {
    auto r = service_->CanI(
        ctx, {.resource = "applications", .action = "get", .subresource = c.subresource});
    // A denied right is still a successful call; only the value says "no".
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.want) << c.subresource;
  }
}

}  // namespace
}  // namespace vuvedu::server::account
