// Core mode seen from outside: the built program runs the API server in its own process
// against a fake cluster that has no API server deployed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/scoped_env.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/password/password.h"

namespace vuvedu::e2e {
namespace {

using ::testing::HasSubstr;

class CoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    cp_.AddApplication("billing", "default");
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
  }

  // Starts a core-mode server in this process, as a command would; `opts` then holds its
  // address and access token.
  void StartInProcess(apiclient::ClientOptions& opts) {
    testenv::ScopedEnv kubeconfig("KUBECONFIG", cp_.KubeconfigPath());
    opts.core = true;
    opts.config_path = vuvedu_.home() + "/no-config";
    auto started = headless::MaybeStartLocalServer(context::Background(), opts, "");
    ASSERT_TRUE(started) << started.error().message();
    shutdowns_.push_back(*started);
  }

  // The servers end before their fake cluster does: a server whose cluster went away would end
  // the process, and with it the tests still to run in it.
  void TearDown() override {
    for (auto& shutdown : shutdowns_) {
      if (shutdown) shutdown();
    }
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
  std::vector<std::function<void()>> shutdowns_;
};

TEST_F(CoreE2E, AppListAnswersFromTheClustersApplications) {
  auto run = vuvedu_.Run({"app", "list", "--core"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "NAME              CLUSTER                         NAMESPACE  PROJECT  STATUS  HEALTH   "
            "SYNCPOLICY  CONDITIONS  REPO                          PATH       TARGET\n"
            "vorncd/billing    https://kubernetes.default.svc  default    default  Synced  Healthy  "
            "Manual      <none>      https://example.com/repo.git  billing    HEAD\n"
            "vorncd/guestbook  https://kubernetes.default.svc  default    default  Synced  Healthy  "
            "Manual      <none>      https://example.com/repo.git  guestbook  HEAD\n");
  auto names = vuvedu_.Run({"app", "list", "--core", "-o", "name"});
  ASSERT_EQ(names.status, 0) << names.err;
  EXPECT_EQ(names.out, "vorncd/billing\nvorncd/guestbook\n");
}

TEST_F(CoreE2E, AppGetAnswersFromTheClustersApplication) {
  auto run = vuvedu_.Run({"app", "get", "guestbook", "--core"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Name:               vorncd/guestbook\n"
                                 "Project:            default\n"
                                 "Server:             https://kubernetes.default.svc\n"
                                 "Namespace:          default\n"));
  EXPECT_THAT(run.out, HasSubstr("  Path:             guestbook\n"));
  EXPECT_THAT(run.out, HasSubstr("Health Status:      Healthy\n"));

  auto json_run = vuvedu_.Run({"app", "get", "guestbook", "--core", "-o", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  auto app = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(app["metadata"]["name"], "guestbook");
  EXPECT_EQ(app["spec"]["source"]["path"], "guestbook");

  // A missing application is as forbidden as one the caller may not see.
  auto missing = vuvedu_.Run({"app", "get", "nope", "--core"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("permission denied"));
}

// What `admin initial-password` advises works in core mode: with no session the account is
// named, and no current password is asked; the server's password rule still holds.
TEST_F(CoreE2E, AccountUpdatePasswordOfANamedAccount) {
  auto admin_hash = [&] {
    auto secret = cp_.api().Get("v1", "Secret", cp_.ns(), "vuvedu-secret");
    auto data = secret["data"].value("admin.password", "");
    return base64::Decode(data).value_or("");
  };
  auto unnamed = vuvedu_.Run({"account", "update-password", "--core", "--new-password", "x"});
  EXPECT_EQ(unnamed.status, 20);
  EXPECT_THAT(unnamed.err, HasSubstr("no account to update: no user is logged in; name the "
                                     "account with --account"));

  auto too_short = vuvedu_.Run(
      {"account", "update-password", "--core", "--account", "admin", "--new-password", "short"});
  EXPECT_EQ(too_short.status, 20);
  EXPECT_THAT(too_short.err, HasSubstr("new password does not match the following expression"));
  EXPECT_FALSE(password::VerifyPassword("short", admin_hash()).valid);

  auto updated = vuvedu_.Run({"account", "update-password", "--core", "--account", "admin",
                              "--new-password", "s3cret-password"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "Password updated\n");
  EXPECT_TRUE(password::VerifyPassword("s3cret-password", admin_hash()).valid);
}

// The requests the fake answered from the `from`th on whose path (without its query) ends in
// `resource`, with `method` ("GET", "WATCH"): lists and watches of that resource.
std::vector<std::string> Collections(const std::vector<std::string>& log, size_t from,
                                     const std::string& method, const std::string& resource) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    const std::string& line = log[i];
    if (!line.starts_with(method + " ")) continue;
    const std::string path = line.substr(method.size() + 1, line.find('?') - method.size() - 1);
    if (path.ends_with("/" + resource)) out.push_back(line);
  }
  return out;
}

// A command whose answer is one application, or the projects, reads no list of applications,
// however many the cluster holds, and a command starts one server however many clients it makes
// (`app get` reads the project through a second one).
TEST_F(CoreE2E, ACommandReadsOnlyWhatItsAnswerNeeds) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
    size_t application_lists;
  };
  const std::vector<Case> cases = {
      {{"app", "get", "guestbook", "--core"}, "Name:               vorncd/guestbook\n", 0},
      {{"app", "get", "guestbook", "--core", "-o", "json"}, "\"name\": \"guestbook\"", 0},
      {{"proj", "list", "--core"}, "default", 0},
      // A write does not wait for a cache that nothing fills.
      {{"app", "create", "web", "--repo", "https://example.com/repo.git", "--path", "web",
        "--dest-server", "https://kubernetes.default.svc", "--dest-namespace", "default",
        "--validate=false", "--core"},
       "application 'web' created\n",
       0},
      {{"app", "list", "--core", "-o", "name"}, "vorncd/billing\nvorncd/guestbook\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const size_t from = cp_.api().RequestLog().size();
    auto run = vuvedu_.Run(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.shows));
    const auto log = cp_.api().RequestLog();
    EXPECT_EQ(Collections(log, from, "GET", "applications").size(), c.application_lists);
    // The cache's watch follows its list on the cache's own thread: a command that answered
    // from the list may end before the watch goes out.
    EXPECT_LE(Collections(log, from, "WATCH", "applications").size(), c.application_lists);
    // A server lists the projects twice as it starts (its cache, and the check of their token
    // lists); `proj list` reads them once more.
    const size_t project_lists = c.args[0] == "proj" ? 3 : 2;
    EXPECT_EQ(Collections(log, from, "GET", "appprojects").size(), project_lists);
  }
}

// A core-mode server started here answers this process only: the program run as another
// process, pointed at it, is refused, and so is a plain HTTP request.
TEST_F(CoreE2E, AnotherProcessWithoutTheTokenIsRefused) {
  apiclient::ClientOptions opts;
  ASSERT_NO_FATAL_FAILURE(StartInProcess(opts));

  auto other = vuvedu_.Run({"app", "list", "--server", opts.server_addr, "--plaintext"});
  EXPECT_EQ(other.status, 20) << other.out;
  EXPECT_THAT(other.err, HasSubstr("this server answers only the program that started it"));

  auto http = exec::Run({.program = "curl",
                         .args = {"-s", "-w", " %{http_code}", "http://" + opts.server_addr + "/"}});
  ASSERT_TRUE(http) << http.error().message();
  EXPECT_EQ(*http, "this server answers only the program that started it\n 401");
}

// The Git webhook of a core-mode server: a sender without the process's token is refused like
// any other caller, and with it the server says that it processes no payloads (it runs no
// webhook workers) instead of queueing what it would never handle.
TEST_F(CoreE2E, TheWebhookRefusesPayloadsItWouldNeverProcess) {
  apiclient::ClientOptions opts;
  ASSERT_NO_FATAL_FAILURE(StartInProcess(opts));
  auto post = [&](std::vector<std::string> headers) {
    std::vector<std::string> args = {
        "-s", "-w", " %{http_code}", "-X", "POST", "-H", "X-GitHub-Event: ping", "--data", "{}"};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back("http://" + opts.server_addr + "/api/webhook");
    auto out = exec::Run({.program = "curl", .args = args});
    return out ? *out : out.error().message();
  };
  EXPECT_EQ(post({}), "this server answers only the program that started it\n 401");
  EXPECT_EQ(post({std::string(apiclient::kAccessTokenKey) + ": " + opts.core_access_token}),
            "This server runs no webhook workers: webhook payloads sent to it would never be "
            "processed\n 503");
}

// The notification service of the in-process server, read over REST with curl and over gRPC
// by an independent client, both with the process's access token.
TEST_F(CoreE2E, NotificationServiceListsTheConfiguredNames) {
  cp_.api().Create({{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "vuvedu-notifications-cm"}, {"namespace", cp_.ns()}}},
                    {"data",
                     {{"trigger.on-deployed", "- when: 'true'"},
                      {"service.email", "host: smtp.example.com"},
                      {"template.app-deployed", "message: up"}}}});
  apiclient::ClientOptions opts;
  ASSERT_NO_FATAL_FAILURE(StartInProcess(opts));
  const std::string token_header =
      std::string(apiclient::kAccessTokenKey) + ": " + opts.core_access_token;
  for (const auto& [what, want] : std::vector<std::pair<std::string, std::string>>{
           {"triggers", R"({"items":[{"name":"on-deployed"}]})"},
           {"services", R"({"items":[{"name":"email"}]})"},
           {"templates", R"({"items":[{"name":"app-deployed"}]})"}}) {
    auto http = exec::Run(
        {.program = "curl",
         .args = {"-sf", "-H", token_header,
                  "http://" + opts.server_addr + "/api/v1/notifications/" + what}});
    ASSERT_TRUE(http) << http.error().message();
    EXPECT_EQ(*http, want);
  }
  const std::filesystem::path node = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  if (!std::filesystem::exists(node / "node_modules" / "@grpc" / "grpc-js")) {
    GTEST_SKIP() << "test/node/node_modules lacks @grpc/grpc-js: run scripts/setup";
  }
  auto peer = exec::Run({.program = "node",
                         .args = {(node / "notification_peer.js").string(), opts.server_addr,
                                  opts.core_access_token}});
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(nlohmann::json::parse(*peer),
            nlohmann::json::parse(R"({"triggers": ["on-deployed"], "services": ["email"],
                                      "templates": ["app-deployed"]})"));
}

// The in-process server answers its version service through the chain: with authentication
// off in core mode, the full record with the tool versions.
TEST_F(CoreE2E, ServerVersionAnswersTheFullRecord) {
  auto run = vuvedu_.Run({"server-version", "--core"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("vuvedu-server: "));
  EXPECT_THAT(run.out, HasSubstr("  Platform: linux/amd64\n"));
  EXPECT_THAT(run.out, HasSubstr("  Jsonnet Version: v0."));
  EXPECT_THAT(run.out, HasSubstr("  Helm Version: "));

  auto json_run = vuvedu_.Run({"server-version", "--core", "-o", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  auto doc = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(doc["server"]["Version"], doc["client"]["Version"]);
  EXPECT_TRUE(doc["server"].contains("KustomizeVersion"));

  // "version" at the root is the plugin's own: the flag changes nothing and starts no server.
  auto plugin_version = vuvedu_.Run({"version", "--core"});
  ASSERT_EQ(plugin_version.status, 0) << plugin_version.err;
  EXPECT_EQ(plugin_version.out, "v1.2.0\n");

  auto short_run = vuvedu_.Run({"server-version", "--core", "--short"});
  ASSERT_EQ(short_run.status, 0) << short_run.err;
  EXPECT_THAT(short_run.out, HasSubstr("vuvedu-server: "));
  EXPECT_THAT(short_run.out, ::testing::Not(HasSubstr("Platform")));
}

}  // namespace
}  // namespace vuvedu::e2e
