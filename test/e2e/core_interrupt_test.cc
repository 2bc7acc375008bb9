// Interrupting a waiting core-mode command, end to end: the built program runs in a real
// pseudo-terminal against a fake cluster whose controller never answers, and Ctrl-C (or a
// termination signal) must end it promptly with the signal's status and one line saying so,
// although the in-process server holds the signals and waits for its running calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"

namespace vuvedu::e2e {
namespace {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Start-up of the program and its server on a loaded machine.
constexpr auto kStarted = 60s;
// How long the program may take to end after the signal (it ends itself within 2 s).
constexpr auto kEnded = 10s;

class CoreInterruptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never healthy: `app wait --health` waits for ever.
    json app = cp_.AddApplication("slow");
    app["status"]["health"]["status"] = "Progressing";
    cp_.api().Update(app);
    // A pod of the application whose log never ends, for `app logs --follow`.
    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    json pod = cp_.api().Create({{"apiVersion", "v1"},
                                 {"kind", "Pod"},
                                 {"metadata", {{"name", "slow-0"}, {"namespace", "default"}}},
                                 {"spec", {{"containers", {{{"name", "main"}, {"image", "x"}}}}}},
                                 {"status", {{"phase", "Running"}}}});
    v1alpha1::ResourceNode node;
    node.resource_ref = {.version = "v1",
                         .kind = "Pod",
                         .namespace_ = "default",
                         .name = "slow-0",
                         .uid = pod["metadata"]["uid"]};
    v1alpha1::ApplicationTree tree{.nodes = {node}};
    ASSERT_TRUE(ClusterAppState(*redis_)->SetAppResourcesTree("slow", &tree));
    cp_.api().AppendLogs("default", "slow-0", "", {"first line"});
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
    vuvedu_.Setenv("TERM", "dumb");
  }

  // Starts `args` in core mode in a terminal and waits until `waiting` says it is waiting.
  std::unique_ptr<TerminalRun> StartWaiting(
      std::vector<std::string> args, const std::function<bool(const TerminalRun&)>& waiting) {
    args.push_back("--core");
    auto run = vuvedu_.StartInTerminal(args);
    if (!run) {
      ADD_FAILURE() << "cannot start the program in a terminal";
      return nullptr;
    }
    if (!testenv::Eventually([&] { return waiting(*run); }, kStarted)) {
      ADD_FAILURE() << "the command never waited; it wrote:\n" << run->Output();
      return nullptr;
    }
    // A moment for the command to be inside its wait.
    std::this_thread::sleep_for(300ms);
    return run;
  }

  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  Program vuvedu_;
};

TEST_F(CoreInterruptE2E, CtrlCEndsAWaitingCommand) {
  auto refresh_asked = [&](const TerminalRun&) {
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
    return app["metadata"]
        .value("annotations", json::object())
        .contains("zuzure.redodire.re/refresh");
  };
  auto log_open = [&](const TerminalRun& run) {
    return run.Output().find("first line") != std::string::npos;
  };
  auto waiting_for_health = [&](const TerminalRun& run) {
    return run.Output().find("TIMESTAMP") != std::string::npos;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<bool(const TerminalRun&)> waiting;
  };
  const Case cases[] = {
      {"a watch", {"app", "wait", "slow", "--health"}, waiting_for_health},
      {"a followed log", {"app", "logs", "slow", "--follow"}, log_open},
      // No controller answers the refresh.
      {"a refresh", {"app", "get", "slow", "--refresh"}, refresh_asked},
      // Nor the one that the missing managed resources ask for.
      {"a cache read", {"app", "manifests", "slow"}, refresh_asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = StartWaiting(c.args, c.waiting);
    ASSERT_TRUE(run);
    const auto start = Clock::now();
    run->Type("\x03");
    auto done = run->Wait(kEnded);
    ASSERT_TRUE(done) << "still running after Ctrl-C; it wrote:\n" << run->Output();
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(done->status, 130) << done->out;
    EXPECT_THAT(done->out, HasSubstr("Received interrupt signal, stopping the command"));
    // Nothing but that line about it: no cancellation error logged after it.
    EXPECT_THAT(done->out, ::testing::Not(HasSubstr("level=fatal")));
    // The refresh annotation of the next case is asked afresh.
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
    if (app["metadata"].contains("annotations")) {
      app["metadata"]["annotations"].erase("zuzure.redodire.re/refresh");
      cp_.api().Update(app);
    }
  }
}

TEST_F(CoreInterruptE2E, ATerminationSignalEndsAWaitingCommand) {
  auto run = StartWaiting({"app", "wait", "slow", "--health"}, [](const TerminalRun& r) {
    return r.Output().find("TIMESTAMP") != std::string::npos;
  });
  ASSERT_TRUE(run);
  run->Signal(SIGTERM);
  auto done = run->Wait(kEnded);
  ASSERT_TRUE(done) << "still running after SIGTERM; it wrote:\n" << run->Output();
  EXPECT_EQ(done->status, 143) << done->out;
  EXPECT_THAT(done->out, HasSubstr("Received termination signal, stopping the command"));
}

}  // namespace
}  // namespace vuvedu::e2e
