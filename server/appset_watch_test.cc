// The application set watch on a server with authentication on, read by independent clients:
// @grpc/grpc-js (test/node/grpc_peer.js) over gRPC and curl over the REST gateway. What the
// caller's RBAC rights do not cover never reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/apiclient/applicationset/applicationset.h"
#include "pkg/apiclient/session/session.h"
#include "platform/redis/client.h"
#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/redisserver/server.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/password/password.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

namespace setsvc = ::vuvedu::apiclient::applicationset;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One running server, two application sets in different projects and a session token for alice,
// whose policy covers the sets of only one of those projects. SetUp reads from top to bottom as a
// dependency chain: cluster objects, Redis, server, account, login. The tests then talk to the
// server through separate client processes.
class AppSetWatchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
    // GTEST_SKIP returns from SetUp and the test body does not run, but gtest still calls
    // TearDown, so Stop then meets a Serving that was never started. The same holds when one of
    // the assertions below fails.
    if (!std::filesystem::exists(node_ / "node_modules" / "@grpc" / "grpc-js")) {
      GTEST_SKIP() << "test/node/node_modules is missing: run scripts/setup";
    }
    cp_.AddProject("team", json::parse(R"({"sourceRepos":["*"],
        "destinations":[{"server":"*","namespace":"*"}]})"));
    for (const auto& [name, project] : {std::pair{"visible", "default"}, {"secret", "team"}}) {
      cp_.api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                        {"kind", "ApplicationSet"},
                        {"metadata", {{"name", name}, {"namespace", cp_.ns()}}},
                        {"spec", {{"template", {{"spec", {{"project", project}}}}}}}});
    }
    // alice may see the sets of project "default" only.
    cp_.api().Create(
        {{"apiVersion", "v1"},
         {"kind", "ConfigMap"},
         {"metadata", {{"name", "vuvedu-rbac-cm"}, {"namespace", cp_.ns()}}},
         {"data", {{"policy.csv", "p, alice, applicationsets, get, default/*, allow\n"}}}});
    auto redis = testredis::Server::Start({});
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = std::move(*redis);
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    opts->redis_client =
        std::make_shared<platform::redis::Client>(platform::redis::Options{{}, redis_->addr()});
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    ASSERT_TRUE(serving_.Start(ctx_, *server_));
    ASSERT_TRUE(serving_.Healthy());
    // The account goes in through the running server's own settings manager, and it must be there
    // before the login below, which checks the password against it.
    ASSERT_TRUE(server_->settings_manager().AddAccount(
        "alice", settings::Account{.password_hash = *password::HashPassword("password1"),
                                   .capabilities = {"login"}}));
    // The ten seconds bound the dial alone. The context is cancelled as soon as the dial returns,
    // ahead of the assertion, so it is released on failure too; the login call does not use it.
    auto [dial_ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
    auto conn = grpc::BlockingNewClient(dial_ctx, "tcp", serving_.address(), std::nullopt);
    cancel();
    ASSERT_TRUE(conn) << conn.error().message();
    auto login = grpc::Invoke(
        *conn, apiclient::session::kCreate, {},
        apiclient::session::SessionCreateRequest{.username = "alice", .password = "password1"});
    ASSERT_TRUE(login) << login.error().message();
    // Only the token outlives SetUp. The connection can be closed because both outside clients
    // open their own and present this token.
    token_ = login->token;
    conn->Close();
  }

  void TearDown() override {
    serving_.Stop();
    cancel_();
  }

  // The events grpc-js reads from the Watch stream within `seconds` (or the first `max`), as
  // "TYPE name"; the peer's failure text when the call fails.
  std::vector<std::string> WatchWithNode(const setsvc::ApplicationSetWatchQuery& query,
                                         const std::string& token, int seconds, int max = 0,
                                         std::string* failure = nullptr) {
    // The encoded message is binary, so it is turned into base64 to pass as a command-line
    // argument.
    const std::string request =
        base64::Encode(grpc::MessageTraits<setsvc::ApplicationSetWatchQuery>::Encode(query));
    // The arguments are positional: address, mode, method, request, token, seconds, max. A max of
    // 0, the default, leaves the time limit as the only bound the callers here rely on.
    auto out = exec::Run({.program = "node",
                          .args = {(node_ / "grpc_peer.js").string(), serving_.address(), "stream",
                                   std::string(setsvc::kWatch.info.full_name), request, token,
                                   std::to_string(seconds), std::to_string(max)}});
    // An empty list comes back both for a stream that stayed quiet and for a run that failed. A
    // caller that has to tell them apart passes `failure`, which is written only in the second
    // case.
    if (!out) {
      if (failure != nullptr) *failure = out.error().message();
      return {};
    }
    std::vector<std::string> events;
    std::istringstream lines(*out);
    // The peer prints one event per line, each the base64 of an encoded message. An event that
    // does not parse fails the test and is left out of the list, while the loop goes on to the
    // next line.
    for (std::string line; std::getline(lines, line);) {
      auto bytes = base64::Decode(line);
      EXPECT_TRUE(bytes) << line;
      auto event = codec::FromProto<v1alpha1::ApplicationSetWatchEvent>(*bytes);
      EXPECT_TRUE(event) << event.error().message();
      if (event) events.push_back(event->type + " " + event->application_set.metadata.name);
    }
    return events;
  }

  testcp::ControlPlane cp_;
  std::filesystem::path node_;
  std::unique_ptr<testredis::Server> redis_;
  std::unique_ptr<VuveDUServer> server_;
  testapiserver::Serving serving_;
  std::string token_;
  // Must stay above ctx_: members are initialized in declaration order and the initializer of ctx_
  // assigns this one. The other way round, the default construction of cancel_ would come after
  // that assignment and lose it.
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
};

TEST_F(AppSetWatchServerTest, RBACDecidesWhatTheWatchSends) {
  // With a max of 1 the call can end at the first event, so the 30 seconds are a ceiling and not
  // the usual running time.
  EXPECT_THAT(WatchWithNode({.name = "visible"}, token_, 30, 1), ElementsAre("ADDED visible"));
  // A set of another project: the same silence as one that does not exist.
  EXPECT_TRUE(WatchWithNode({.name = "secret"}, token_, 2).empty());
  // With no usable token the call fails instead of staying silent, so the failure text is what
  // matters here. 16 is gRPC's Unauthenticated status, and the words after it come from GetClaims.
  std::string failure;
  EXPECT_TRUE(WatchWithNode({.name = "visible"}, "", 30, 0, &failure).empty());
  EXPECT_THAT(failure, HasSubstr("stream failed: 16 no session information"));

  // The REST form of the same stream, read with curl until its time limit.
  auto curl = [&](const std::string& name, int seconds) {
    // curl exits with an error when --max-time ends the transfer, so the trailing `true` gives the
    // shell a zero status and the output is kept. -N stops curl from buffering what it has read.
    auto out =
        exec::Run({.program = "sh",
                   .args = {"-c", "curl -sN --max-time " + std::to_string(seconds) +
                                      " -H 'Authorization: Bearer " + token_ + "' " + "'http://" +
                                      serving_.address() +
                                      "/api/v1/stream/applicationsets?name=" + name + "'; true"}});
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> events;
    std::istringstream lines(out ? *out : "");
    // The gateway sends one JSON object per line with the event under "result". Blank lines are
    // skipped because json::parse throws on empty text; a message without "result" throws at get
    // and fails the test as well.
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      json message = json::parse(line);
      events.push_back(message["result"]["type"].get<std::string>() + " " +
                       message["result"]["applicationSet"]["metadata"]["name"].get<std::string>());
    }
    return events;
  };
  // There is no event limit on this path, so the four seconds also show that no second event
  // follows the first.
  EXPECT_THAT(curl("visible", 4), ElementsAre("ADDED visible"));
  EXPECT_TRUE(curl("secret", 2).empty());
}

}  // namespace
}  // namespace vuvedu::server
