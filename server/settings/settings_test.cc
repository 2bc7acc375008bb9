#include "server/settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "reposerver/apiclient/clientset.h"
#include "reposerver/apiclient/repository.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/grpcharness/harness.h"
#include "util/settings/settings.h"

namespace vuvedu::server::settings {
namespace {

using nlohmann::json;

class SettingsServiceTest : public ::testing::Test {
 protected:
  // Made on first use, so that settings stored before are there from its first read.
  ::vuvedu::settings::SettingsManager& Manager() {
    if (!mgr_) Start();
    return *mgr_;
  }

  void Start() {
    auto client = kube::DynamicClient::New(cp_.kube().RestConfig());
    ASSERT_TRUE(client);
    mgr_ = std::make_unique<::vuvedu::settings::SettingsManager>(context::Background(), *client,
                                                                 cp_.ns());
    // As the server does at start: the signature key and the admin account.
    ASSERT_TRUE(mgr_->InitializeSettings(/*insecure=*/true));
  }

  void SetSettings(const json& data) {
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    for (const auto& [k, v] : data.items()) cm["data"][k] = v;
    cp_.api().Update(cm);
  }

  settingspkg::Settings Get(bool disable_auth, bool logged_in) {
    Server service(Manager(), nullptr, {.disable_auth = disable_auth},
                   [logged_in](const context::Context&) { return logged_in; });
    auto got = service.Get(context::Background());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : settingspkg::Settings{};
  }

  testcp::ControlPlane cp_;
  std::unique_ptr<::vuvedu::settings::SettingsManager> mgr_;
};

// What a caller sees depends on whether it is logged in and whether authentication is on:
// the login fields always, the banner and the server-side details once logged in (or with
// authentication off), the password pattern only when really logged in.
TEST_F(SettingsServiceTest, FieldsFollowTheCallersLoginState) {
  SetSettings({{"url", "https://cd.example.com"},
               {"ui.bannercontent", "maintenance tonight"},
               {"passwordPattern", "^.{12,}$"},
               {"dex.config", "connectors:\n- name: GitHub\n  type: github\n"},
               {"resource.customizations.ignoreDifferences.apps_Deployment",
                "jsonPointers:\n- /spec/replicas\n"}});
  struct Case {
    std::string name;
    bool disable_auth;
    bool logged_in;
    bool details;
    bool pattern;
  };
  for (const Case& c : std::vector<Case>{{"anonymous", false, false, false, false},
                                         {"logged in", false, true, true, true},
                                         {"authentication off", true, false, true, false}}) {
    SCOPED_TRACE(c.name);
    auto s = Get(c.disable_auth, c.logged_in);
    EXPECT_EQ(s.url, "https://cd.example.com");
    ASSERT_TRUE(s.dex_config);
    ASSERT_EQ(s.dex_config->connectors.size(), 1u);
    EXPECT_EQ(s.dex_config->connectors[0].name, "GitHub");
    EXPECT_EQ(s.ui_banner_content, c.details ? "maintenance tonight" : "");
    EXPECT_EQ(s.controller_namespace, c.details ? cp_.ns() : "");
    EXPECT_EQ(s.resource_overrides.contains("apps/Deployment"), c.details);
    EXPECT_EQ(s.password_pattern, c.pattern ? "^.{12,}$" : "");
  }
}

// Logins are disabled unless an enabled account may log in; a malformed Dex configuration is
// left out without failing the call.
TEST_F(SettingsServiceTest, UserLoginsAndMalformedDexConfig) {
  SetSettings({{"admin.enabled", "false"}, {"dex.config", "connectors: [unclosed"}});
  auto s = Get(false, false);
  EXPECT_TRUE(s.user_logins_disabled);
  EXPECT_FALSE(s.dex_config);

  // The manager sees changes through its watch.
  SetSettings({{"accounts.alice", "login"}});
  EXPECT_TRUE(testenv::Eventually([&] { return !Get(false, false).user_logins_disabled; }));
  SetSettings({{"accounts.alice.enabled", "false"}});
  EXPECT_TRUE(testenv::Eventually([&] { return Get(false, false).user_logins_disabled; }));
}

// Get stays open when the server's check fails; GetPlugins does not.
TEST_F(SettingsServiceTest, OnlyGetIsOpenWithoutAValidToken) {
  Server service(Manager(), nullptr, {});
  AuthenticateFunc refuse = [](grpc::ServerCall&) -> errors::Status {
    return std::unexpected(errors::Error(errors::Code::kUnauthenticated, "no session information"));
  };
  grpc::ServerCall get(settingspkg::kGet.info, context::Background(), {}, "", nullptr);
  EXPECT_TRUE(service.AuthFuncOverride(get, refuse));
  grpc::ServerCall plugins(settingspkg::kGetPlugins.info, context::Background(), {}, "", nullptr);
  auto st = service.AuthFuncOverride(plugins, refuse);
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::CodeOf(st.error()), errors::Code::kUnauthenticated);
}

// A repository server over real gRPC: its plugins in order, and its failure wrapped.
class OneRepoServer : public reposerver::apiclient::Clientset {
 public:
  explicit OneRepoServer(const grpcharness::Harness& h) : h_(h) {}
  errors::Result<
      std::pair<std::unique_ptr<io::Closer>, reposerver::apiclient::RepoServerServiceClient>>
  NewRepoServerClient() override {
    struct NoClose : io::Closer {
      errors::Status Close() override { return {}; }
    };
    return std::make_pair(std::unique_ptr<io::Closer>(new NoClose()),
                          reposerver::apiclient::RepoServerServiceClient(h_.Connect()));
  }

 private:
  const grpcharness::Harness& h_;
};

TEST_F(SettingsServiceTest, GetPluginsAsksTheRepositoryServer) {
  grpcharness::Harness h;
  std::atomic<bool> fail = false;
  h.registry().Unary(
      reposerver::apiclient::kListPlugins,
      [&fail](grpc::ServerCall&,
              const grpc::Empty&) -> errors::Result<reposerver::apiclient::PluginList> {
        if (fail) return std::unexpected(errors::Error(errors::Code::kUnavailable, "down"));
        return reposerver::apiclient::PluginList{{{"cmp-b"}, {"cmp-a"}}};
      });
  ASSERT_TRUE(h.Start());
  Server service(Manager(), std::make_shared<OneRepoServer>(h), {});
  auto got = service.GetPlugins(context::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->plugins.size(), 2u);
  EXPECT_EQ(got->plugins[0].name, "cmp-b");
  EXPECT_EQ(got->plugins[1].name, "cmp-a");

  fail = true;
  got = service.GetPlugins(context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "failed to list sidecar plugins from reposerver: rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace vuvedu::server::settings
