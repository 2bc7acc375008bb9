// A core-mode command whose in-process server stops under it, end to end: a settings change
// that asks for a restart stops the command's server, and nothing starts it again. A command
// waiting on that server must end at once, saying why and what to do, rather than wait out the
// server's graceful stop and then fail with a bare connection error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Start-up of the program and its server on a loaded machine.
constexpr auto kStopStarted = 60s;
// The server's graceful stop would hold an open call for 20 s; the command ends well before.
constexpr auto kStopEnded = 15s;

class CoreServerStopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never healthy, and no controller answers a refresh: both commands wait for ever.
    json app = cp_.AddApplication("slow");
    app["status"]["health"]["status"] = "Progressing";
    cp_.api().Update(app);
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // A change of the settings that the server built itself from: it stops for a restart.
  void ChangeURL(const std::string& url) {
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"]["url"] = url;
    cp_.api().Update(cm);
  }

  bool RefreshAsked() {
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
    return app["metadata"].value("annotations", json::object()).contains(
        "zuzure.redodire.re/refresh");
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

TEST_F(CoreServerStopE2E, ASettingsChangeThatStopsTheServerEndsTheWaitingCommandAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<bool(const Running&)> waiting;
  };
  const Case cases[] = {
      {"a watch",
       {"app", "wait", "slow", "--health"},
       [](const Running& run) { return run.Out().find("TIMESTAMP") != std::string::npos; }},
      {"a refresh", {"app", "get", "slow", "--refresh"}, [&](const Running&) {
         return RefreshAsked();
       }},
  };
  int change = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--core");
    auto run = vuvedu_.Start(args);
    ASSERT_TRUE(run);
    ASSERT_TRUE(testenv::Eventually([&] { return c.waiting(*run); }, kStopStarted))
        << "the command never waited; it wrote:\n"
        << run->Out() << run->Err();

    const auto start = Clock::now();
    ChangeURL("https://changed-" + std::to_string(++change) + ".example.com");
    ASSERT_TRUE(testenv::Eventually([&] { return run->Err().find("level=fatal") != std::string::npos; },
                                    kStopEnded))
        << "still waiting after the server stopped; it wrote:\n"
        << run->Out() << run->Err();
    auto done = run->Wait();
    EXPECT_LT(Clock::now() - start, kStopEnded);
    EXPECT_EQ(done.status, 20) << done.err;
    EXPECT_THAT(done.err, HasSubstr(std::string(headless::kServerStoppedMessage)));

    // The next case asks for its refresh afresh.
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
    if (app["metadata"].contains("annotations")) {
      app["metadata"]["annotations"].erase("zuzure.redodire.re/refresh");
      cp_.api().Update(app);
    }
  }
}

}  // namespace
}  // namespace vuvedu::e2e
