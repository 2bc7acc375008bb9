// The notification service through the whole server: the REST gateway read with curl and the
// gRPC service called by an independent client (@grpc/grpc-js).
#include "server/notification/notification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "util/exec/exec.h"

namespace vuvedu::server::notification {
namespace {

using nlohmann::json;

// Runs a real server against a test control plane, with a fresh set of both for each test. Members
// are destroyed in reverse order, so serving_ goes before the server_ it serves, and cp_ goes
// last.
class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    // Neither curl nor the Node client sends a token, so authentication has to be off.
    opts->disable_auth = true;
    // The test writes the config map through the client the server options carry, so both talk to
    // the same API server.
    client_ = opts->dynamic_clientset;
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(serving_.Healthy());
  }
  void TearDown() override { cancel_(); }

  // Replaces the whole data of the config map: keys of an earlier call that are not in `data` are
  // gone afterwards. A failed ASSERT in here ends only this helper, not the test that called it.
  void SetConfigMap(const json& data) {
    auto cms = client_->Resource(kube::kConfigMaps).Namespace(cp_.ns());
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "vuvedu-notifications-cm"}, {"namespace", cp_.ns()}}},
               {"data", data}};
    if (auto current = cms.Get(ctx_, "vuvedu-notifications-cm")) {
      // Kubernetes uses the resource version to detect concurrent writes, so the update carries
      // the one just read.
      cm["metadata"]["resourceVersion"] = (*current)["metadata"]["resourceVersion"];
      ASSERT_TRUE(cms.Update(ctx_, cm));
    } else {
      ASSERT_TRUE(cms.Create(ctx_, cm));
    }
  }

  // The answer of GET /api/v1/notifications/<what>, with its HTTP status after a blank.
  std::string Get(const std::string& what) {
    // Without -f, curl also exits normally on an HTTP error, so a 500 comes back as its body
    // followed by " 500" and can be compared like any other answer.
    auto out = exec::Run(
        {.program = "curl",
         .args = {"-s", "-w", " %{http_code}",
                  "http://" + serving_.address() + "/api/v1/notifications/" + what}});
    return out ? *out : out.error().message();
  }

  testcp::ControlPlane cp_;
  context::Context ctx_;
  // Does nothing until SetUp stores the real function, so it can be called at any time.
  context::CancelFunc cancel_ = [] {};
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<VuveDUServer> server_;
  testapiserver::Serving serving_;
};

TEST_F(NotificationServiceTest, ListsTheConfiguredNamesOrNothing) {
  // No config map: empty lists, not errors.
  for (const char* what : {"triggers", "services", "templates"}) EXPECT_EQ(Get(what), "{} 200");

  // Covers the key forms: "service.webhook.hooks" is listed as "hooks", "service.slack" as
  // "slack", and "config.yaml" adds the template "legacy" beside the one with its own key.
  SetConfigMap({{"service.webhook.hooks", "url: https://hooks.example.com"},
                {"service.slack", "token: t"},
                {"trigger.on-deployed", "- when: 'true'\n  send: [app-deployed]"},
                {"trigger.on-failed", "- when: 'false'"},
                {"template.app-deployed", "message: up"},
                {"config.yaml", "templates:\n- name: legacy\n  body: old style"}});
  // The server notices the new config map with a delay, so the first read is retried. The two
  // reads after it need no retry, as all three names come from the same config map.
  ASSERT_TRUE(testenv::Eventually([&] {
    return Get("triggers") ==
           R"({"items":[{"name":"on-deployed"},{"name":"on-failed"}]} 200)";
  })) << Get("triggers");
  EXPECT_EQ(Get("services"), R"({"items":[{"name":"hooks"},{"name":"slack"}]} 200)");
  EXPECT_EQ(Get("templates"), R"({"items":[{"name":"app-deployed"},{"name":"legacy"}]} 200)");

  const std::filesystem::path node = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  // GTEST_SKIP returns from the test body, so everything below runs only where the Node packages
  // are installed.
  if (!std::filesystem::exists(node / "node_modules" / "@grpc" / "grpc-js")) {
    GTEST_SKIP() << "test/node/node_modules lacks @grpc/grpc-js: run scripts/setup";
  }
  auto peer = exec::Run(
      {.program = "node", .args = {(node / "notification_peer.js").string(), serving_.address()}});
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(json::parse(*peer), json::parse(R"({"triggers": ["on-deployed", "on-failed"],
      "services": ["hooks", "slack"], "templates": ["app-deployed", "legacy"]})"));

  // A template that does not compile is still a configured name, and leaves the rest usable.
  SetConfigMap({{"template.broken", "message: '{{ nope }}'"}, {"trigger.on-any", "[]"}});
  // "broken" alone proves that the second config map has replaced the first, whose templates would
  // otherwise still be listed.
  ASSERT_TRUE(testenv::Eventually(
      [&] { return Get("templates") == R"({"items":[{"name":"broken"}]} 200)"; }))
      << Get("templates");
  EXPECT_EQ(Get("triggers"), R"({"items":[{"name":"on-any"}]} 200)");

  // A configuration that does not load fails the calls instead of hiding the error.
  SetConfigMap({{"trigger.broken", "- when: \"'a' +\""}});
  // The mistake is in a trigger, yet the templates call fails too, because every list call needs
  // the whole configuration to load.
  ASSERT_TRUE(testenv::Eventually([&] { return Get("templates").ends_with(" 500"); }))
      << Get("templates");
  // Conditions are counted from 1 in the message, and the expression ends after "+" with no right
  // operand.
  EXPECT_NE(Get("triggers").find("trigger broken, condition 1: unexpected end"),
            std::string::npos)
      << Get("triggers");
}

}  // namespace
}  // namespace vuvedu::server::notification
