// Single sign-on end to end: the in-process API server with authentication and single sign-on
// on, the fake identity provider (directly, or as Dex behind the server's "/api/dex/" proxy),
// the built program's `login --sso`, and a stand-in browser that follows redirects with a
// cookie jar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/redis/client.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "test/fakeoidc/provider.h"
#include "test/redisserver/server.h"
#include "util/exec/exec.h"
#include "util/http/http.h"
#include "util/localconfig/localconfig.h"
#include "util/settings/settings.h"

namespace vuvedu::e2e {
namespace {

using ::testing::HasSubstr;

enum class Mode { kOIDC, kDex };

class SSOE2E : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp_.Start());
    auto redis = testredis::Server::Start({});
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    opts->base_href = "/";
    opts->dex_server_addr = idp_.address();
    platform::redis::Options redis_options;
    redis_options.addr = redis_->addr();
    opts->redis_client = std::make_shared<platform::redis::Client>(redis_options);
    auto built = server::BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    server_->Init(ctx_);
    auto listeners = server_->Listen();
    ASSERT_TRUE(listeners) << listeners.error().message();
    address_ = "127.0.0.1:" + std::to_string(listeners->main->Port());
    url_ = "http://" + address_;

    // Single sign-on names the server's own URL, known only now that it listens.
    auto cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), settings::kConfigMapName);
    cm["data"]["url"] = url_;
    if (GetParam() == Mode::kDex) {
      idp_.SetIssuer(url_ + "/api/dex");
      cm["data"]["dex.config"] =
          "connectors:\n- type: github\n  id: github\n  name: GitHub\n  config: {}\n";
    } else {
      cm["data"]["oidc.config"] = "name: Fake\nissuer: " + idp_.issuer() +
                                  "\nclientID: vorn-cd\nclientSecret: s3cret\n"
                                  "cliClientID: vorn-cd-cli\nenablePKCEAuthentication: true\n"
                                  "enableUserInfoGroups: true\nuserInfoPath: /userinfo\n"
                                  // Every token of the provider (valid for an hour) is
                                  // within the threshold: each call refreshes it.
                                  "refreshTokenThreshold: 2h\n";
    }
    cp_.api().Update(cm);
    ASSERT_TRUE(testenv::Eventually([&] {
      auto s = server_->settings_manager().GetSettings();
      return s.settings && s.settings->url == url_ && s.settings->IsSSOConfigured();
    }));
    running_ = std::async(std::launch::async,
                          [this, l = std::make_shared<server::Listeners>(std::move(*listeners))] {
                            server_->Run(ctx_, std::move(*l));
                          });
    ASSERT_TRUE(testenv::Eventually([&] { return server_->HealthCheck(ctx_, "").has_value(); }));
    vuvedu_.Setenv("BROWSER", TEST_BROWSER);
    vuvedu_.Setenv("BROWSER_LOG", dir_.Path() + "/cli-browser.log");
  }
  void TearDown() override {
    cancel_();
    if (running_.valid()) running_.wait();
  }

  // Opens `url` in the stand-in browser with a cookie jar of its own; returns the jar's
  // cookies by name and the last page's status and URL.
  std::map<std::string, std::string> Browse(const std::string& url, std::string* last) {
    const std::string jar = dir_.Path() + "/jar.txt";
    const std::string log = dir_.Path() + "/browser.log";
    exec::Cmd cmd{
        .program = TEST_BROWSER,
        .args = {url},
        .env = std::vector<std::string>{"BROWSER_COOKIE_JAR=" + jar, "BROWSER_LOG=" + log}};
    auto run = exec::Run(cmd);
    EXPECT_TRUE(run.has_value()) << run.error().message();
    std::ifstream in(log);
    std::getline(in, *last);
    std::map<std::string, std::string> cookies;
    std::ifstream jar_in(jar);
    for (std::string line; std::getline(jar_in, line);) {
      if (line.starts_with("#HttpOnly_")) line = line.substr(10);
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::stringstream ss(line);
      for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
      if (fields.size() >= 6) cookies[fields[5]] = fields.size() > 6 ? fields[6] : "";
    }
    return cookies;
  }

  std::string StoredToken() {
    auto read = localconfig::ReadLocalConfig(vuvedu_.home() + "/.config/vuvedu/config");
    if (!read || !*read) return "";
    auto resolved = (*read)->ResolveContext("");
    return resolved ? resolved->user.auth_token : "";
  }

  testenv::TempDir dir_;
  fakeoidc::Provider idp_;
  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  std::unique_ptr<server::VuveDUServer> server_;
  std::future<void> running_;
  std::string address_;
  std::string url_;
  Program vuvedu_;
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

TEST_P(SSOE2E, BrowserLoginAndCommandLineLogin) {
  // The web login: the server's login page, the provider, and back with the token cookie.
  std::string last;
  auto cookies =
      Browse(url_ + "/auth/login?return_url=" + http::QueryEscape(url_ + "/applications"), &last);
  EXPECT_EQ(last, "404 " + url_ + "/applications");  // the return URL (no UI is served here)
  EXPECT_EQ(cookies["vuvedu.token"], idp_.last_id_token());
  ASSERT_EQ(cookies.count("vuvedu.oauthstate"), 1u);
  EXPECT_EQ(cookies["vuvedu.oauthstate"], "");
  const std::string web_token = cookies["vuvedu.token"];
  ASSERT_FALSE(web_token.empty());

  // The command line's own login: the browser is the stand-in, the callback the command's.
  auto login =
      vuvedu_.Run({"login", address_, "--plaintext", "--sso", "--sso-port", "0", "--name", "sso"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const std::string auth_url =
      GetParam() == Mode::kDex ? url_ + "/api/dex/auth" : idp_.issuer() + "/auth";
  EXPECT_THAT(login.out, HasSubstr("Performing authorization_code flow login: " + auth_url));
  EXPECT_THAT(login.out, HasSubstr("'alice@example.com' logged in successfully"));
  EXPECT_EQ(StoredToken(), idp_.last_id_token());

  // The server takes the provider's token; with user-info groups on, the groups are the
  // provider's answer (its access token came with the web login).
  auto info = vuvedu_.Run({"account", "get-user-info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(
      info.out,
      HasSubstr("Logged In: true\nUsername: alice@example.com\nIssuer: " + idp_.issuer() + "\n"));
  EXPECT_THAT(info.out, HasSubstr(GetParam() == Mode::kOIDC ? "Groups: userinfo-group\n"
                                                            : "Groups: id-token-group\n"));
  auto web = vuvedu_.Run(
      {"account", "get-user-info", "--server", address_, "--plaintext", "--auth-token", web_token});
  EXPECT_THAT(web.out, HasSubstr("Logged In: true\n"));

  // A token the provider did not sign is refused.
  fakeoidc::Provider stranger;
  auto forged = vuvedu_.Run({"account", "list", "--server", address_, "--plaintext", "--auth-token",
                             stranger.IssueIDToken("alice", std::chrono::hours(1))});
  EXPECT_NE(forged.status, 0);
  EXPECT_THAT(forged.err, HasSubstr("failed to verify the token"));
}

INSTANTIATE_TEST_SUITE_P(Providers, SSOE2E, ::testing::Values(Mode::kOIDC, Mode::kDex),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kDex ? "Dex" : "OIDC");
                         });

}  // namespace
}  // namespace vuvedu::e2e
