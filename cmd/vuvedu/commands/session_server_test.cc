// The session and account commands against the in-process API server with authentication on:
// password login, the caller's identity, accounts and tokens, relogin and logout with
// revocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/redis/client.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/redisserver/server.h"
#include "util/localconfig/localconfig.h"
#include "util/password/password.h"
#include "util/settings/settings.h"

namespace vuvedu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the real program through login, account, relogin and logout commands against an API
// server running inside the test process. SetUp starts Redis, builds the server with a client for
// it, adds the account alice and then begins serving, and the test body goes ahead only once the
// server is healthy. Successive commands share state through the program's home folder, where
// login saves a context and token; StoredToken reads that file so that the test can tell one
// session's token from the next.
class AuthenticatedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    auto redis = testredis::Server::Start({});
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    platform::redis::Options redis_options;
    redis_options.addr = redis_->addr();
    // The Redis client has to be in the options before BuildServer is called with them.
    opts->redis_client = std::make_shared<platform::redis::Client>(redis_options);
    auto built = server::BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    // The account stores the hash, while the test logs in with the clear text, so the two must be
    // kept in step.
    auto hash = password::HashPassword("password1");
    ASSERT_TRUE(server_->settings_manager().AddAccount(
        "alice", settings::Account{.password_hash = *hash, .capabilities = {"login", "apiKey"}}));
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    address_ = serving_.address();
    ASSERT_TRUE(serving_.Healthy());
  }
  // Cancels the context that both the server and its serving loop were given, while the fixture's
  // members still exist.
  void TearDown() override { cancel_(); }

  // `input` becomes the program's standard input, which relogin reads its password from.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "") {
    return program_->Run(args, {}, input);
  }
  // An unreadable file, an absent config and a context that does not resolve all give an empty
  // string, so callers must check for that before comparing tokens.
  std::string StoredToken() {
    auto read = localconfig::ReadLocalConfig(program_->home() + "/.config/vuvedu/config");
    if (!read || !*read) return "";
    auto resolved = (*read)->ResolveContext("");
    return resolved ? resolved->user.auth_token : "";
  }

  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  std::unique_ptr<server::VuveDUServer> server_;
  testapiserver::Serving serving_;
  std::string address_;
  std::unique_ptr<e2e::Program> program_;
  // Must stay declared before `ctx_`. Members are initialized in declaration order and the
  // initializer of `ctx_` assigns this one; declared after it, `cancel_` would be
  // default-constructed later and lose the function.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

TEST_F(AuthenticatedServerTest, LoginAccountRelogAndLogout) {
  auto refused = Run({"login", address_, "--plaintext", "--username", "alice", "--password", "nope",
                      "--name", "local"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("Invalid username or password"));

  auto login = Run({"login", address_, "--plaintext", "--username", "alice", "--password",
                    "password1", "--name", "local"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("'alice:login' logged in successfully"));
  const std::string first = StoredToken();
  ASSERT_FALSE(first.empty());

  // No server or token is passed here, so this also checks that login saved a usable context.
  auto info = Run({"account", "get-user-info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Logged In: true\nUsername: alice\n"));

  auto list = Run({"account", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("alice"));
  EXPECT_THAT(list.out, Not(HasSubstr("admin")));  // not the caller's, and no right to it

  auto token = Run({"account", "generate-token", "--id", "ci"});
  ASSERT_EQ(token.status, 0) << token.err;
  auto get = Run({"account", "get", "--account", "alice"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_THAT(get.out, HasSubstr("ci"));

  // relogin gets the password from standard input and stores a new token over the old one. `first`
  // is kept because it is needed again after the logout.
  auto relogin = Run({"relogin"}, "password1\n");
  ASSERT_EQ(relogin.status, 0) << relogin.err;
  const std::string second = StoredToken();
  EXPECT_NE(second, first);

  auto logout = Run({"logout", "local"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_THAT(logout.err, HasSubstr("token successfully invalidated"));
  // The token that was logged out is refused from now on; the earlier one still works.
  auto revoked = Run(
      {"account", "get-user-info", "--server", address_, "--plaintext", "--auth-token", second});
  EXPECT_THAT(revoked.out, HasSubstr("Logged In: false"));
  auto still =
      Run({"account", "list", "--server", address_, "--plaintext", "--auth-token", second});
  EXPECT_NE(still.status, 0);
  EXPECT_THAT(still.err, HasSubstr("token is revoked, please re-login"));
  // Logging out revokes one token and not the account: `first` belongs to alice as well and is
  // still accepted.
  auto earlier =
      Run({"account", "get-user-info", "--server", address_, "--plaintext", "--auth-token", first});
  EXPECT_THAT(earlier.out, HasSubstr("Logged In: true"));
}

}  // namespace
}  // namespace vuvedu::commands
