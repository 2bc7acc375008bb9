// The server with authentication on: password logins, tokens, accounts and revocation across
// two servers that share one Redis.
#include "server/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/session/session.h"
#include "pkg/apiclient/settings/settings.h"
#include "platform/redis/client.h"
#include "server/metrics/metrics.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/fakekube/kubectl.h"
#include "test/promtext/promtext.h"
#include "test/redisserver/server.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/jwt/jwt.h"
#include "util/password/password.h"
#include "util/session/session.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

namespace sessionpkg = ::vuvedu::apiclient::session;
namespace accountpkg = ::vuvedu::apiclient::account;
using ::testing::HasSubstr;

// Each case lists raw metadata and the token expected from it. The metadata can hold a key twice,
// which the bearer case uses to show that an unusable first value does not end the search.
TEST(AuthGetToken, TakesTheFirstSourceThatHasOne) {
  // Three dot-separated parts are the shape the lookup accepts. "x.y" has only two, so the short
  // bearer case moves on to the cookie. In the malformed count case the pieces would join to
  // a.b.c, a valid shape, so the empty result must come from the count "x" not being a number.
  const std::string jwt = "a.b.c";
  struct Case {
    std::string name;
    grpc::Metadata md;
    std::string want;
  } cases[] = {
      {"token wins, even empty", {{"token", ""}, {"authorization", "Bearer x.y.z"}}, ""},
      {"token", {{"token", "t"}, {"authorization", "Bearer x.y.z"}}, "t"},
      {"bearer", {{"authorization", "Basic abc"}, {"authorization", "Bearer x.y.z"}}, "x.y.z"},
      {"short bearer falls to the cookie",
       {{"authorization", "Bearer x.y"}, {"grpcgateway-cookie", "vuvedu.token=" + jwt}},
       jwt},
      {"chunked cookie",
       {{"grpcgateway-cookie", "other=1; vuvedu.token=3:a.; vuvedu.token-1=b.; vuvedu.token-2=c"}},
       "a.b.c"},
      {"malformed count", {{"grpcgateway-cookie", "vuvedu.token=x:a.; vuvedu.token-1=b.c"}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetToken(c.md), c.want) << c.name;
}

// Servers started here share one control plane and one Redis, so settings and session state
// written through one of them can be seen by the next. SetUp starts Redis only; each test calls
// Start itself, which lets it prepare cluster objects first.
class AuthServerTest : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<VuveDUServer> server;
    testapiserver::Serving serving;
    int port = 0;
  };

  void SetUp() override {
    auto redis = testredis::Server::Start({});
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
  }
  // The context is cancelled before the servers are stopped, so whatever runs on it is already
  // told to end when Stop is called.
  void TearDown() override {
    cancel_();
    for (auto& r : servers_) r.serving.Stop();
  }

  Running& Start() {
    auto opts = testapiserver::Options(cp_);
    // EXPECT and not ASSERT, here and in Connect: gtest's ASSERT macros return without a value and
    // do not compile in a function that returns something.
    EXPECT_TRUE(opts) << opts.error().message();
    opts->redis_client =
        std::make_shared<platform::redis::Client>(platform::redis::Options{{}, redis_->addr()});
    auto built = BuildServer(ctx_, *opts, {});
    EXPECT_TRUE(built) << built.error().message();
    // The entry is created in the deque first and filled in place, so the server already sits
    // where it will stay when serving starts with a reference to it.
    Running& r = servers_.emplace_back();
    r.server = std::move(*built);
    auto started = r.serving.Start(ctx_, *r.server);
    EXPECT_TRUE(started) << started.error().message();
    r.port = r.serving.port();
    EXPECT_TRUE(r.serving.Healthy());
    return r;
  }

  grpc::Connection Connect(const Running& r) {
    auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
    auto conn =
        grpc::BlockingNewClient(ctx, "tcp", "127.0.0.1:" + std::to_string(r.port), std::nullopt);
    // The deadline is for the dial only; the returned connection is used long after this context
    // has been cancelled.
    cancel();
    EXPECT_TRUE(conn) << conn.error().message();
    return *conn;
  }

  // The message of a status error as the server gave it.
  static std::string Desc(const errors::Error& err) {
    const std::string& m = err.message();
    // A client error wraps the server's text after " desc = ", which is 8 characters long. A
    // message ending in " desc = no session information" gives "no session information"; one
    // without the marker is returned whole. The first marker counts, so a later one stays in the
    // text.
    const auto at = m.find(" desc = ");
    return at == std::string::npos ? m : m.substr(at + 8);
  }

  // The "token" key is the first source GetToken looks at and has no shape check, so even a
  // nonsense token sent this way reaches the session manager.
  static grpc::CallOptions With(const std::string& token) {
    return {.metadata = {{"token", token}}};
  }

  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  // A deque, because adding at its end leaves references to existing elements valid. The first
  // test still uses `a` after it has started `b`; a vector could move its elements on growth and
  // leave `a` dangling.
  std::deque<Running> servers_;
  // Declared before ctx_, whose initializer assigns it; in the opposite order the assignment would
  // be lost.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

// Follows one account through its whole life, and the steps build on each other: the login's token
// is used to create and delete an API token, then to show that a second server accepts it, and is
// revoked last because nothing after that could use it.
TEST_F(AuthServerTest, LoginTokensAccountsAndRevocationAcrossServers) {
  Running& a = Start();
  auto hash = password::HashPassword("password1");
  // Both capabilities are needed, since the test logs in as alice and later creates an API token
  // for her.
  ASSERT_TRUE(a.server->settings_manager().AddAccount(
      "alice", settings::Account{.password_hash = *hash, .capabilities = {"login", "apiKey"}}));
  auto conn = Connect(a);

  // No session: refused, except where the service answers anonymous callers.
  auto apps = grpc::Invoke(conn, apiclient::application::kList, {},
                           apiclient::application::ApplicationQuery{});
  ASSERT_FALSE(apps);
  EXPECT_EQ(errors::CodeOf(apps.error()), errors::Code::kUnauthenticated);
  EXPECT_EQ(Desc(apps.error()), "no session information");
  // The service behind this method is optional, so the call goes on without claims and the handler
  // answers that nobody is logged in.
  auto anon = grpc::Invoke(conn, sessionpkg::kGetUserInfo, {}, sessionpkg::GetUserInfoRequest{});
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_FALSE(anon->logged_in);
  EXPECT_EQ(anon->username, "");
  EXPECT_TRUE(
      grpc::Invoke(conn, apiclient::settings::kGet, {}, apiclient::settings::SettingsQuery{}));
  // Belongs to the same service as the settings call just above, yet is refused. This covers the
  // case where only some methods of a service are optional.
  auto plugins = grpc::Invoke(conn, apiclient::settings::kGetPlugins, {},
                              apiclient::settings::SettingsQuery{});
  ASSERT_FALSE(plugins);
  EXPECT_EQ(Desc(plugins.error()), "no session information");
  auto bad = grpc::Invoke(conn, accountpkg::kListAccounts, With("x.y.z"),
                          accountpkg::ListAccountRequest{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Desc(bad.error()).starts_with("invalid session: ")) << bad.error().message();
  // Built by hand so that the token names the server's own issuer and a known account but claims
  // RS256 signing. The exact message expected below shows that the refusal rests on the algorithm.
  const std::string rs256 = base64::EncodeRawURL(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            base64::EncodeRawURL(R"({"iss":"vuvedu","sub":"admin"})") + ".c2ln";
  auto unsigned_alg =
      grpc::Invoke(conn, accountpkg::kListAccounts, With(rs256), accountpkg::ListAccountRequest{});
  ASSERT_FALSE(unsigned_alg);
  EXPECT_EQ(Desc(unsigned_alg.error()), "invalid session: unexpected signing method: RS256");

  // The login counters are the process's: other tests of this program count into them too.
  auto logins = [&](const char* status) {
    auto scraped = a.server->metrics_server().Scrape();
    EXPECT_TRUE(scraped) << scraped.error().message();
    return promtext::SampleValue(
        scraped ? *scraped : "",
        std::string("vuvedu_login_request_total{status=\"") + status + "\"}");
  };
  // Starting values, so that later checks compare differences and do not depend on the order of
  // tests. The two refused logins below must add 2 to "failure", and the good one 1 to "success".
  const double failures = logins("failure"), successes = logins("success");
  // Wrong password and unknown user look alike.
  for (const std::string user : {"alice", "nobody"}) {
    // Message and code must be the same for both names; a difference would tell a caller which
    // accounts exist.
    auto refused =
        grpc::Invoke(conn, sessionpkg::kCreate, {},
                     sessionpkg::SessionCreateRequest{.username = user, .password = "nope"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(Desc(refused.error()), "Invalid username or password");
    EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kUnauthenticated);
  }
  auto login =
      grpc::Invoke(conn, sessionpkg::kCreate, {},
                   sessionpkg::SessionCreateRequest{.username = "alice", .password = "password1"});
  ASSERT_TRUE(login) << login.error().message();
  const std::string token = login->token;
  // Login outcomes and the session store's Redis requests reach the server's metrics.
  EXPECT_EQ(logins("failure") - failures, 2);
  EXPECT_EQ(logins("success") - successes, 1);
  // Polled because the Redis counter need not be there at the moment the login returns.
  EXPECT_TRUE(testenv::Eventually([&] {
    auto now = a.server->metrics_server().Scrape();
    return now && now->find("vuvedu_redis_request_total{") != std::string::npos;
  }));

  auto info =
      grpc::Invoke(conn, sessionpkg::kGetUserInfo, With(token), sessionpkg::GetUserInfoRequest{});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->logged_in);
  EXPECT_EQ(info->username, "alice");
  EXPECT_EQ(info->iss, "vuvedu");

  // Own account: readable; another account's: not (only the built-in policy applies).
  auto own =
      grpc::Invoke(conn, accountpkg::kListAccounts, With(token), accountpkg::ListAccountRequest{});
  ASSERT_TRUE(own) << own.error().message();
  // The admin account exists too, as the policy test below reads it, so a single item means the
  // list was cut down to what alice may see.
  ASSERT_EQ(own->items.size(), 1u);
  EXPECT_EQ(own->items[0].name, "alice");
  // Here the session is valid and the right is missing, hence PermissionDenied and not
  // Unauthenticated.
  auto other = grpc::Invoke(conn, accountpkg::kGetAccount, With(token),
                            accountpkg::GetAccountRequest{.name = "admin"});
  ASSERT_FALSE(other);
  EXPECT_EQ(errors::CodeOf(other.error()), errors::Code::kPermissionDenied);

  // An API token works until it is deleted from the account.
  auto api = grpc::Invoke(conn, accountpkg::kCreateToken, With(token),
                          accountpkg::CreateTokenRequest{.name = "alice", .id = "t1"});
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_TRUE(grpc::Invoke(conn, accountpkg::kGetAccount, With(api->token),
                           accountpkg::GetAccountRequest{.name = "alice"}));
  // Deleted with the session token, not with the API token being removed, so the caller's own
  // credentials stay good for the steps that follow.
  ASSERT_TRUE(grpc::Invoke(conn, accountpkg::kDeleteToken, With(token),
                           accountpkg::DeleteTokenRequest{.name = "alice", .id = "t1"}));
  // No polling: the server that handled the deletion has to refuse the token on the very next
  // call. The id in the message is the "t1" chosen above.
  auto deleted = grpc::Invoke(conn, accountpkg::kGetAccount, With(api->token),
                              accountpkg::GetAccountRequest{.name = "alice"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(Desc(deleted.error()), "invalid session: account alice does not have token with id t1");

  // A second server on the same Redis refuses the token once the first revoked it.
  Running& b = Start();
  auto conn_b = Connect(b);
  // Shows that the second server accepts a token issued by the first. Without this, the refusal
  // further down could have some cause other than the revocation.
  auto before =
      grpc::Invoke(conn_b, sessionpkg::kGetUserInfo, With(token), sessionpkg::GetUserInfoRequest{});
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->logged_in);
  // A separate session manager with its own Redis client does the revoking. Neither server is
  // called for it, so they have to learn of it from the shared store.
  auto mgr_a = ::vuvedu::session::SessionManager::New(
      &a.server->settings_manager(), nullptr, cp_.ns(),
      ::vuvedu::session::NewUserStateStorage(
          std::make_shared<platform::redis::Client>(platform::redis::Options{{}, redis_->addr()})));
  ASSERT_TRUE(mgr_a);
  // Revocation goes by the token's id and not by its text. Parsing without verification is enough,
  // as the token came from the server itself and only the id is wanted.
  const std::string jti = jwt::StringField(*jwt::ParseUnverified(token), "jti");
  ASSERT_TRUE((*mgr_a)->RevokeToken(ctx_, jti, std::chrono::hours(1)));
  // The servers pick the revocation up in their own time, so both are polled. The second must give
  // the exact reason, which rules out a refusal for something else; for the first, a failed call
  // is enough.
  EXPECT_TRUE(testenv::Eventually([&] {
    auto r = grpc::Invoke(conn_b, accountpkg::kListAccounts, With(token),
                          accountpkg::ListAccountRequest{});
    return !r && Desc(r.error()) == "invalid session: token is revoked, please re-login";
  }));
  EXPECT_TRUE(testenv::Eventually([&] {
    return !grpc::Invoke(conn, accountpkg::kListAccounts, With(token),
                         accountpkg::ListAccountRequest{});
  }));
  conn.Close();
  conn_b.Close();
}

// An operator edits the RBAC config map with kubectl: an edit that takes a right away but
// holds a bad line must not leave the right in force. Every check is denied until a policy
// loads, and the full readiness check says why.
TEST_F(AuthServerTest, APolicyEditWithABadLineDeniesInsteadOfKeepingTheRemovedRights) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  // The policy is pasted under a YAML block scalar, so each of its lines has to carry four spaces
  // of indentation. The ASSERT inside leaves only this lambda: if kubectl fails the test is marked
  // failed, but the steps after the call still run.
  auto apply = [&](const std::string& policy) {
    const std::string manifest =
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: vuvedu-rbac-cm\n  namespace: " +
        cp_.ns() + "\ndata:\n  policy.csv: |\n" + policy;
    auto run = fakekube::RunKubectl(cp_.kube(), "apply -f -", manifest);
    ASSERT_EQ(run.code, 0) << run.output;
  };
  // Applied before Start, so the server comes up with a wildcard grant on accounts. That grant is
  // what lets alice read admin, which the built-in policy alone refuses.
  apply("    p, alice, accounts, get, *, allow\n");
  // Capturing begins before the server starts, so that its log lines are there for the checks
  // below.
  testenv::LogCapture logs;
  Running& r = Start();
  auto hash = password::HashPassword("password1");
  ASSERT_TRUE(r.server->settings_manager().AddAccount(
      "alice", settings::Account{.password_hash = *hash, .capabilities = {"login"}}));
  auto conn = Connect(r);
  auto login =
      grpc::Invoke(conn, sessionpkg::kCreate, {},
                   sessionpkg::SessionCreateRequest{.username = "alice", .password = "password1"});
  ASSERT_TRUE(login) << login.error().message();
  // Makes a new call each time, so the same probe can be polled while the policy changes
  // underneath. It needs the wildcard grant, because a right to "alice" alone does not cover
  // "admin".
  auto read_admin = [&] {
    return grpc::Invoke(conn, accountpkg::kGetAccount, With(login->token),
                        accountpkg::GetAccountRequest{.name = "admin"});
  };
  // Returns just the HTTP status as text. If curl cannot run or connect, the error text comes back
  // in its place, and the comparison with a status then prints the cause.
  auto full_health = [&] {
    auto out =
        exec::Run({.program = "curl",
                   .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://127.0.0.1:" + std::to_string(r.port) + "/healthz?full=true"}});
    return out ? *out : out.error().message();
  };
  // The starting point: right in force and readiness good. Without it the later denial would prove
  // nothing.
  ASSERT_TRUE(read_admin()) << read_admin().error().message();
  EXPECT_EQ(full_health(), "200");

  // The grant goes, and a typo comes with the edit.
  apply("    p, alice, accounts, get, alice, allow\n    p, alice, accounts\n");
  // The server notices the edit on its own, so the denial is awaited. It is not conclusive by
  // itself: the new first line covers only alice's account, so reading admin would fail even if
  // the policy had loaded. The log and readiness checks that follow tell the two apart.
  ASSERT_TRUE(testenv::Eventually([&] { return !read_admin(); })) << logs.Text();
  // The session is still good, so the refusal must come from the rights check and not from
  // authentication.
  EXPECT_EQ(errors::CodeOf(read_admin().error()), errors::Code::kPermissionDenied);
  EXPECT_THAT(logs.Text(), HasSubstr("invalid RBAC policy: p, alice, accounts"));
  EXPECT_EQ(full_health(), "503");
  // Looked up only after the readiness request above, which is the step expected to report the
  // reason. The text quotes the offending line, which ends after the resource and has no action,
  // object or effect.
  EXPECT_THAT(logs.Text(),
              HasSubstr("RBAC policy does not load, every request is denied: invalid RBAC "
                        "policy: p, alice, accounts"));

  // A policy that loads ends the denial.
  apply("    p, alice, accounts, get, *, allow\n");
  // Recovery needs no restart or new login: the same server, connection and token work again once
  // a policy loads. The explicit bool is there because the lambda would otherwise return the whole
  // call result.
  EXPECT_TRUE(testenv::Eventually([&] { return bool(read_admin()); }));
  EXPECT_EQ(full_health(), "200");
  conn.Close();
}

}  // namespace
}  // namespace vuvedu::server
