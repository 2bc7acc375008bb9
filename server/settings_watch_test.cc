// The settings watch through the running server with authentication on, the settings edited
// with kubectl as a user edits them: a change to what the server built itself from stops it
// for a restart, and the next server serves the new settings; the TLS certificate changes what
// is served without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/apiserver/settings_changes.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/env/ports.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/kubectl.h"
#include "test/fakeoidc/provider.h"
#include "util/exec/exec.h"
#include "util/settings/cluster_informer.h"
#include "util/settings/settings.h"
#include "util/tls/tls.h"

namespace vuvedu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testapiserver::RestartingChange;

// Where the Dex route leads once Dex is configured: the fake provider's discovery document,
// which names the issuer the server gives Dex.
constexpr char kDexDiscovery[] = "/api/dex/.well-known/openid-configuration";
const std::string kDexIssuer = std::string(testapiserver::kStartingURL) + "/api/dex";

// A server and what runs it.
struct Running {
  std::unique_ptr<VuveDUServer> server;
  testapiserver::Serving serving;  // after the server it runs
};

class SettingsWatchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
    idp_.SetIssuer(kDexIssuer);
    ASSERT_TRUE(idp_.Start());
    testapiserver::WriteStartingSettings(cp_);
  }
  void TearDown() override { cancel_(); }

  // A server with authentication on, its Dex being the fake provider, serving until healthy.
  std::unique_ptr<Running> Serve(bool insecure = true) {
    auto opts = testapiserver::Options(cp_);
    EXPECT_TRUE(opts) << opts.error().message();
    if (!opts) return nullptr;
    opts->insecure = insecure;
    opts->base_href = "/";
    opts->dex_server_addr = idp_.address();
    auto built = BuildServer(ctx_, *opts, {});
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return nullptr;
    auto running = std::make_unique<Running>();
    running->server = std::move(*built);
    auto started = running->serving.Start(ctx_, *running->server);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_TRUE(running->serving.Healthy());
    return running;
  }

  static errors::Status Apply(testcp::ControlPlane& cp, const std::string& object,
                              const std::string& key, const std::string& value) {
    return testapiserver::ApplyWithKubectl(cp, {.object = object, .key = key, .value = value});
  }

  // The body of curl's answer to a GET of `path` on the server's port.
  std::string Get(int port, const std::string& path) {
    return testapiserver::Curl(dir_, "http://127.0.0.1:" + std::to_string(port) + path).body;
  }

  testcp::ControlPlane cp_;
  fakeoidc::Provider idp_;
  testenv::TempDir dir_;
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

class RestartTest : public SettingsWatchServerTest,
                    public ::testing::WithParamInterface<RestartingChange> {};

TEST_P(RestartTest, TheChangeStopsTheServerAndTheNextOneServesIt) {
  const RestartingChange& change = GetParam();
  testenv::LogCapture logs;
  auto first = Serve();
  ASSERT_TRUE(first);
  const int port = first->serving.port();
  const int metrics_port = first->serving.metrics_port();
  EXPECT_TRUE(testenv::ListeningHere(port));
  EXPECT_TRUE(testenv::ListeningHere(metrics_port));
  // Without Dex the route is the user interface's.
  EXPECT_THAT(Get(port, kDexDiscovery), Not(HasSubstr(kDexIssuer)));

  ASSERT_TRUE(testapiserver::ApplyWithKubectl(cp_, change));
  ASSERT_TRUE(first->serving.Ended()) << logs.Text();
  EXPECT_FALSE(first->server->TerminateRequested());
  EXPECT_EQ(logs.Count(change.message), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("modified. restarting"), 1u) << logs.Text();
  EXPECT_TRUE(logs.Contains("shutting down settings watch"));
  EXPECT_TRUE(logs.Contains("API Server received signal: GracefulRestartSignal"));
  // Both ports were closed before the end was reported.
  EXPECT_FALSE(testenv::ListeningHere(port));
  EXPECT_FALSE(testenv::ListeningHere(metrics_port));
  // Nothing of the stopped server goes on reading the cluster. The application and application
  // set caches start only when a call first reads them: one that never started reads nothing.
  auto ended = [](const kube::SharedIndexInformer& informer) {
    return !informer.HasStarted() || informer.IsStopped();
  };
  EXPECT_TRUE(testenv::Eventually([&] {
    return first->server->ProjectInformer().IsStopped() &&
           ended(first->server->ApplicationInformer()) &&
           ended(first->server->ApplicationSetInformer()) &&
           first->server->ClusterInformer().Informer().IsStopped();
  }));

  // The next server is built from the changed settings...
  auto next = Serve();
  ASSERT_TRUE(next);
  if (change.key == "dex.config") {
    EXPECT_THAT(Get(next->serving.port(), kDexDiscovery), HasSubstr(kDexIssuer));
  }
  if (change.key == "url") {
    EXPECT_EQ(logs.Count(fmt::format("(url: {},", change.value)), 1u) << logs.Text();
  }
  // ...and compares later changes with them: one that needs no restart changes nothing else.
  ASSERT_TRUE(Apply(cp_, "vuvedu-cm", "ui.bannercontent", "hello"));
  EXPECT_TRUE(testenv::Eventually(
      [&] { return next->server->Settings()->ui_banner_content == "hello"; }));
  EXPECT_FALSE(next->serving.Ended(std::chrono::milliseconds(0)));
  EXPECT_EQ(logs.Count("modified. restarting"), 1u) << logs.Text();
}

INSTANTIATE_TEST_SUITE_P(Rows, RestartTest,
                         ::testing::ValuesIn(testapiserver::RestartingChanges()),
                         [](const auto& info) { return info.param.name; });

// Subject of the certificate that openssl s_client is shown on `port`.
std::string ServedSubject(int port) {
  auto out = exec::Run({.program = "sh",
                        .args = {"-c", "openssl s_client -connect 127.0.0.1:" +
                                           std::to_string(port) +
                                           " </dev/null 2>/dev/null | openssl x509 -noout -subject"}});
  return out ? *out : out.error().message();
}

TEST_F(SettingsWatchServerTest, ANewCertificateIsServedAtTheNextHandshakeWithoutARestart) {
  testenv::LogCapture logs;
  auto running = Serve(/*insecure=*/false);
  ASSERT_TRUE(running);
  const int port = running->serving.port();
  const std::string before = ServedSubject(port);
  EXPECT_THAT(before, HasSubstr("subject="));

  // A setting outside the watch's table: installed, nothing logged, nothing restarted.
  ASSERT_TRUE(Apply(cp_, "vuvedu-cm", "ui.bannercontent", "hello"));
  ASSERT_TRUE(testenv::Eventually(
      [&] { return running->server->Settings()->ui_banner_content == "hello"; }));
  EXPECT_FALSE(logs.Contains("modified")) << logs.Text();

  auto pair = tls::GenerateX509KeyPair(
      {.hosts = {"localhost", "127.0.0.1"}, .organization = "Rotated", .ecdsa_curve = "P256"});
  ASSERT_TRUE(pair) << pair.error().message();
  auto [crt, key] = tls::EncodeX509KeyPairString(*pair);
  ASSERT_TRUE(Apply(cp_, "vuvedu-secret", "tls.crt", crt));
  ASSERT_TRUE(Apply(cp_, "vuvedu-secret", "tls.key", key));
  std::string after;
  EXPECT_TRUE(testenv::Eventually([&] {
    after = ServedSubject(port);
    return after.find("O = Rotated") != std::string::npos;
  })) << before << " then " << after;
  EXPECT_TRUE(logs.Contains("tls certificate modified. reloading certificate"));
  EXPECT_FALSE(logs.Contains("restarting")) << logs.Text();
  EXPECT_FALSE(running->serving.Ended(std::chrono::milliseconds(0)));
}

// A Dex configuration that cannot be generated ends the process through the shared check,
// whether the server starts with it or is given it while it runs.
TEST_F(SettingsWatchServerTest, ADexConfigurationThatCannotBeGeneratedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string malformed = "connectors: github\n";
  EXPECT_EXIT(
      {
        ASSERT_TRUE(Apply(cp_, "vuvedu-cm", "dex.config", malformed));
        Serve();
      },
      ::testing::ExitedWithCode(20), "malformed Dex configuration found");
  EXPECT_EXIT(
      {
        auto running = Serve();
        ASSERT_TRUE(Apply(cp_, "vuvedu-cm", "dex.config", malformed));
        running->serving.Ended();
      },
      ::testing::ExitedWithCode(20), "malformed Dex configuration found");
}

}  // namespace
}  // namespace vuvedu::server
