// Waiting core-mode commands whose server or cluster stops under them, end to end: the built
// program waits on a watch or a refresh against the fake cluster.
// - A settings change that asks for a restart stops the command's in-process server, and
//   nothing starts it again: the command must end at once, saying why and what to do, rather
//   than wait out the server's graceful stop and then fail with a bare connection error.
// - The cluster stops answering (it holds every request): the command must say what it waits
//   for and where, and end within its own time-out, or without one within the stated bound of
//   a wait that nothing answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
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
// A check of the cluster every 5 s that waits 5 s for its answer, then the end: well within.
constexpr auto kUnansweredEnded = 60s;

// Holds every request of the cluster until thawed (at the latest when the test ends).
class Freeze {
 public:
  explicit Freeze(fakekube::Api& api) : api_(api) {}
  ~Freeze() { Thaw(); }
  void Start() {
    {
      std::lock_guard lock(state_->mu);
      state_->frozen = true;
    }
    api_.AddReactor(
        [state = state_](const fakekube::Request&) -> std::optional<fakekube::Response> {
          std::unique_lock lock(state->mu);
          state->cv.wait_for(lock, 300s, [&] { return !state->frozen; });
          return std::nullopt;
        });
  }
  void Thaw() {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->frozen) return;
      state_->frozen = false;
    }
    state_->cv.notify_all();
    api_.ClearReactors();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool frozen = false;
  };
  fakekube::Api& api_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
    return app["metadata"]
        .value("annotations", json::object())
        .contains("zuzure.redodire.re/refresh");
  }
  // The next case asks for its refresh afresh.
  void ClearRefresh() {
    json app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "slow");
    if (app["metadata"].contains("annotations")) {
      app["metadata"]["annotations"].erase("zuzure.redodire.re/refresh");
      cp_.api().Update(app);
    }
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
      {"a refresh",
       {"app", "get", "slow", "--refresh"},
       [&](const Running&) { return RefreshAsked(); }},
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
    ASSERT_TRUE(testenv::Eventually(
        [&] { return run->Err().find("level=fatal") != std::string::npos; }, kStopEnded))
        << "still waiting after the server stopped; it wrote:\n"
        << run->Out() << run->Err();
    auto done = run->Wait();
    EXPECT_LT(Clock::now() - start, kStopEnded);
    EXPECT_EQ(done.status, 20) << done.err;
    EXPECT_THAT(done.err, HasSubstr(std::string(headless::kServerStoppedMessage)));
    ClearRefresh();
  }
}

TEST_F(CoreServerStopE2E, AWaitOnAClusterThatStopsAnsweringSaysSoAndEnds) {
  const std::string where = "the cluster at " + cp_.kube().URL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool watch;  // else a refresh
    std::string line;
    std::string end;
  };
  const Case cases[] = {
      {"a watch without a time-out",
       {"app", "wait", "slow", "--health"},
       {{"VUVEDU_UNANSWERED_WAIT_LIMIT", "1s"}},
       true,
       "Waiting for application \"slow\" to match the desired state: " + where + " does not answer",
       "has not answered for 1s"},
      {"a watch with a time-out",
       {"app", "wait", "slow", "--health", "--timeout", "8"},
       {},
       true,
       "the wait ends at its time-out of 8s",
       "did not answer the last read of it"},
      // The in-process server bounds its wait for the controller by the same limit, counted
      // from the refresh: it ends the wait, after the first failed check (at 10 s) has said
      // that the cluster does not answer.
      {"a refresh without a time-out",
       {"app", "get", "slow", "--refresh"},
       {{"VUVEDU_UNANSWERED_WAIT_LIMIT", "15s"}},
       false,
       "Waiting for application \"slow\" to be refreshed: " + where + " does not answer",
       "application refresh deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--core");
    auto run = vuvedu_.Start(args, c.env);
    ASSERT_TRUE(run);
    ASSERT_TRUE(testenv::Eventually(
        [&] {
          return c.watch ? run->Out().find("TIMESTAMP") != std::string::npos : RefreshAsked();
        },
        kStopStarted))
        << "the command never waited; it wrote:\n"
        << run->Out() << run->Err();

    Freeze freeze(cp_.api());
    freeze.Start();
    ASSERT_TRUE(testenv::Eventually(
        [&] { return run->Err().find("level=fatal") != std::string::npos; }, kUnansweredEnded))
        << "still waiting; it wrote:\n"
        << run->Out() << run->Err();
    auto done = run->Wait();
    freeze.Thaw();
    EXPECT_EQ(done.status, 20) << done.err;
    EXPECT_THAT(done.err, HasSubstr(c.line));
    EXPECT_THAT(done.err, HasSubstr(c.end));
    // The checks ask the cluster itself, not through the in-process server, whose log would
    // show each failure (the read at a time-out does go through it).
    if (!c.env.empty()) {
      EXPECT_THAT(done.err, ::testing::Not(HasSubstr("failed to get application")));
    }
    ClearRefresh();
  }
}

}  // namespace
}  // namespace vuvedu::e2e
