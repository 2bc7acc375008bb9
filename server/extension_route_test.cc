// Proxy extensions through the whole server with authentication on: a real backend on loopback
// reached with curl, as callers with and without the rights.
#include "server/extension_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/session/session.h"
#include "server/metrics/metrics.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/echoserver/echoserver.h"
#include "test/env/eventually.h"
#include "test/promtext/promtext.h"
#include "util/exec/exec.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/password/password.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

namespace sessionpkg = ::vuvedu::apiclient::session;

// Runs a server against a control plane of the test's own. A test first creates the cluster
// objects the server should start with, then calls Start, after which Login and Curl can use
// port_.
class ExtensionRouteTest : public ::testing::Test {
 protected:
  void TearDown() override { cancel_(); }

  // A failed ASSERT in here returns from Start only, not from the test that called it.
  void Start() {
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    // CreateConfigMap and SetSetting work through client_, so a test that needs them before Start
    // must set it itself.
    client_ = opts->dynamic_clientset;
    opts->enable_proxy_extension = true;
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    port_ = serving_.port();
    ASSERT_TRUE(serving_.Healthy());
  }

  void CreateConfigMap(const std::string& name, const nlohmann::json& data) {
    auto created = client_->Resource(kube::kConfigMaps)
                       .Namespace(cp_.ns())
                       .Create(ctx_, {{"apiVersion", "v1"},
                                      {"kind", "ConfigMap"},
                                      {"metadata", {{"name", name}, {"namespace", cp_.ns()}}},
                                      {"data", data}});
    ASSERT_TRUE(created) << created.error().message();
  }

  void SetSetting(const std::string& key, const std::string& value) {
    // A merge patch changes the one key and keeps the other settings in the map.
    auto patched = client_->Resource(kube::kConfigMaps)
                       .Namespace(cp_.ns())
                       .Patch(ctx_, "vuvedu-cm", kube::PatchType::kMerge,
                              nlohmann::json{{"data", {{key, value}}}}.dump());
    ASSERT_TRUE(patched) << patched.error().message();
  }

  // Creates an account that may log in, then opens a session for it over gRPC on the same port
  // that serves plain HTTP. Returns the session token, or an empty string when the login call
  // fails, which the test must check.
  std::string Login(const std::string& user) {
    auto hash = password::HashPassword("password1");
    EXPECT_TRUE(server_->settings_manager().AddAccount(
        user, settings::Account{.password_hash = *hash, .capabilities = {"login"}}));
    auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
    auto conn =
        grpc::BlockingNewClient(ctx, "tcp", "127.0.0.1:" + std::to_string(port_), std::nullopt);
    cancel();
    EXPECT_TRUE(conn) << conn.error().message();
    auto login =
        grpc::Invoke(*conn, sessionpkg::kCreate, {},
                     sessionpkg::SessionCreateRequest{.username = user, .password = "password1"});
    EXPECT_TRUE(login) << login.error().message();
    conn->Close();
    return login ? login->token : "";
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // curl's answer to a GET of `path` with the given headers ("Name: value").
  Answer Curl(const std::string& path, const std::vector<std::string>& headers) {
    // The -s option hides the progress output, and -w prints the status code on a line of its own
    // after the body.
    std::vector<std::string> args{"-s", "-w", "\n%{http_code}"};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto out = exec::Run({.program = "curl", .args = args});
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    // The last newline is the one added by -w, so a body that ends in a newline keeps it:
    // "Extension not found", its newline, the added newline and 404 split into the full body and
    // the number 404.
    const size_t nl = out->rfind('\n');
    return {std::stoi(out->substr(nl + 1)), out->substr(0, nl)};
  }

  // Members are destroyed in reverse order, so serving_ goes before the server_ it runs, and the
  // control plane goes last.
  testcp::ControlPlane cp_;
  std::shared_ptr<kube::DynamicClient> client_;
  std::unique_ptr<VuveDUServer> server_;
  testapiserver::Serving serving_;
  int port_ = 0;
  // Must stay declared before ctx_, whose initializer stores the cancel function here; declared
  // after it, this member's own initialization would come later and lose the stored function.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

TEST_F(ExtensionRouteTest, BackendsAnswerOnlyCallersWithTheRights) {
  // The policy map is created before Start, which is what normally sets client_, so the test makes
  // its own client first.
  auto client = kube::DynamicClient::New(cp_.kube().RestConfig());
  ASSERT_TRUE(client);
  client_ = *client;
  // Bob can read applications like alice but has no invoke line, so only the extensions right
  // separates the two.
  CreateConfigMap("vuvedu-rbac-cm", {{"policy.csv",
                                      "p, alice, applications, get, default/*, allow\n"
                                      "p, alice, extensions, invoke, echo, allow\n"
                                      "p, alice, extensions, invoke, down, allow\n"
                                      "p, bob, applications, get, default/*, allow\n"}});
  cp_.AddApplication("guestbook");
  testecho::EchoServer backend;
  Start();
  const std::string alice = Login("alice");
  const std::string bob = Login("bob");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());

  // The groups header is the caller's own claim; the check below that the backend sees no
  // Vuvedu-User-Groups relies on it being sent here.
  const std::vector<std::string> app = {"Vuvedu-Application-Name: " + cp_.ns() + ":guestbook",
                                        "Vuvedu-Project-Name: default",
                                        "vuvedu-user-groups: admins"};
  auto as = [&](const std::string& token) {
    std::vector<std::string> headers = app;
    headers.push_back("Cookie: vuvedu.token=" + token);
    return headers;
  };

  // No session: refused before the extension route.
  EXPECT_EQ(Curl("/extensions/echo/api/hello", app).status, 400);
  EXPECT_EQ(Curl("/extensions/echo/api/hello", app).body, "Auth cookie not found\n");
  // A cookie that is present but holds no valid token gives 401, unlike the 400 for a missing one.
  EXPECT_EQ(Curl("/extensions/echo/api/hello", {"Cookie: vuvedu.token=a.b.c"}).status, 401);
  // Configured after the start: the settings watch installs the registry.
  auto nothing_yet = Curl("/extensions/echo/api/hello", as(alice));
  // Alice has the invoke right, so this 404 means the extension is not registered yet, not that
  // she is refused.
  EXPECT_EQ(nothing_yet.status, 404);
  EXPECT_EQ(nothing_yet.body, "Extension not found\n");
  // Each extension has a single service, so none needs to name a cluster. The test relies on
  // nothing listening on loopback port 1, which makes "down" unreachable.
  SetSetting("extension.config",
             "extensions:\n- name: echo\n  backend:\n    services:\n"
             "    - url: " +
                 backend.url() +
                 "\n"
                 "- name: down\n  backend:\n    services:\n"
                 "    - url: http://127.0.0.1:1\n");

  // A caller who may read the application but not invoke the extension.
  Answer refused;
  // Waits for any status but 404 rather than for 401, so a wrong status shows up in the check
  // below instead of as a time-out.
  ASSERT_TRUE(testenv::Eventually([&] {
    refused = Curl("/extensions/echo/api/hello", as(bob));
    return refused.status != 404;
  }));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized extension request\n");
  // The refusal must come before anything is sent on, so the backend has seen no request.
  EXPECT_EQ(backend.Count(), 0u);

  // A caller with the rights reaches the backend, with the identity the server vouches for.
  Answer served;
  ASSERT_TRUE(testenv::Eventually([&] {
    served = Curl("/extensions/echo/api/hello?x=1", as(alice));
    return served.status == 200;
  }));
  auto echoed = nlohmann::json::parse(served.body);
  // The route prefix and the extension name are stripped; the rest of the path and the query stay.
  EXPECT_EQ(echoed["target"], "/api/hello?x=1");
  auto seen = backend.Last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(http::HeaderGet(seen->header, "Vuvedu-Username"), "alice");
  EXPECT_EQ(http::HeaderGet(seen->header, "Vuvedu-User-Id"), "alice");
  EXPECT_EQ(http::HeaderGet(seen->header, "Vuvedu-Namespace"), cp_.ns());
  EXPECT_EQ(http::HeaderGet(seen->header, "Vuvedu-Target-Cluster-URL"),
            "https://kubernetes.default.svc");
  EXPECT_FALSE(seen->header.contains("Vuvedu-User-Groups"));
  EXPECT_FALSE(seen->header.contains("Cookie"));

  // The registry was rebuilt in place: the server that started is the one serving.
  EXPECT_FALSE(serving_.Ended(std::chrono::milliseconds(0)));

  // An unreachable backend answers 502, and the server's metrics count it (in the process's
  // counters, which other tests of this program may have counted into before).
  auto unreachable = [&] {
    auto scraped = server_->metrics_server().Scrape();
    return promtext::SampleValue(
        scraped ? *scraped : "",
        R"(vuvedu_proxy_extension_request_total{extension="down",status="502"})");
  };
  // Read before the request, so that only the growth by one is checked. Polling allows for the
  // count being raised after curl already has its answer.
  const double before = unreachable();
  EXPECT_EQ(Curl("/extensions/down/x", as(alice)).status, 502);
  EXPECT_TRUE(testenv::Eventually([&] { return unreachable() == before + 1; }));
}

}  // namespace
}  // namespace vuvedu::server
