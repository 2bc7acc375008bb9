// Core-mode commands whose answer is what the cluster's controller last wrote into the shared
// cache, against a cluster where no controller runs, end to end. On a cache miss the in-process
// server asks the controller for a refresh and waits for its write-back, which never comes: the
// command must say what it waits for and where, and end within the stated bound of a wait that
// nothing answers (VUVEDU_UNANSWERED_WAIT_LIMIT, set small here), or at its own time-out when it
// has one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "test/controlplane/controlplane.h"
#include "test/e2e/core_cluster.h"
#include "test/e2e/program.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRefreshWaitLimit[] = "5s";
// Start-up of the program and its server on a loaded machine, then the bound.
constexpr auto kRefreshWaitEnded = 90s;

constexpr char kRefreshNotAnswered[] =
    "error getting application by query: application refresh deadline exceeded";

class CoreRefreshWaitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    // The cluster's Redis answers, but holds nothing of the application: no controller ever
    // compared it.
    redis_ = StartClusterRedis(cp_);
    ASSERT_TRUE(redis_);
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  }

  // Runs `args` in core mode, killed when it outlasts kRefreshWaitEnded; how long it took.
  std::optional<Result> Run(std::vector<std::string> args,
                            const std::map<std::string, std::string>& env, Clock::duration* took) {
    args.push_back("--core");
    auto run = vuvedu_.Start(args, env);
    if (!run) {
      ADD_FAILURE() << "cannot start the program";
      return std::nullopt;
    }
    const auto start = Clock::now();
    auto done = run->Wait(kRefreshWaitEnded);
    *took = Clock::now() - start;
    if (!done) ADD_FAILURE() << "still waiting; it wrote:\n" << run->Out() << run->Err();
    return done;
  }

  json App() { return cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "guestbook"); }

  testcp::ControlPlane cp_;
  std::unique_ptr<testredis::Server> redis_;
  Program vuvedu_;
};

struct RefreshWaitCase {
  std::string name;
  std::vector<std::string> args;
  // The error the command ends with, as the server words it, and its status.
  std::string error;
  int status = 20;
  friend void PrintTo(const RefreshWaitCase& c, std::ostream* os) { *os << c.name; }
};

class CoreRefreshWaitCommandE2E : public CoreRefreshWaitE2E,
                                  public ::testing::WithParamInterface<RefreshWaitCase> {};

TEST_P(CoreRefreshWaitCommandE2E, SaysWhatItWaitsForAndEndsWithinTheBound) {
  const RefreshWaitCase& c = GetParam();
  Clock::duration took;
  auto done = Run(c.args, {{"VUVEDU_UNANSWERED_WAIT_LIMIT", kRefreshWaitLimit}}, &took);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, c.status) << done->err;
  EXPECT_THAT(done->err,
              HasSubstr("Waiting for the application controller of the cluster at " +
                        cp_.kube().URL() + " to refresh application \"guestbook\" in namespace \"" +
                        cp_.ns() + "\"; giving up after 5s without an answer\n"));
  EXPECT_THAT(done->err, HasSubstr(c.error));
  // The refresh was asked for, and the wait lasted its bound.
  EXPECT_EQ(App()["metadata"]["annotations"].value("zuzure.redodire.re/refresh", ""), "normal");
  EXPECT_GE(took, 5s);
}

const std::string kManagedNotRefreshed =
    "error getting cached app managed resources: " + std::string(kRefreshNotAnswered);
const std::string kTreeNotRefreshed =
    "error getting cached app resource tree: " + std::string(kRefreshNotAnswered);

INSTANTIATE_TEST_SUITE_P(
    Commands, CoreRefreshWaitCommandE2E,
    ::testing::Values(
        RefreshWaitCase{"resources", {"app", "resources", "guestbook"}, kTreeNotRefreshed},
        RefreshWaitCase{"manifests", {"app", "manifests", "guestbook"}, kManagedNotRefreshed},
        RefreshWaitCase{"diff", {"app", "diff", "guestbook"}, kManagedNotRefreshed},
        RefreshWaitCase{"actions", {"app", "actions", "list", "guestbook"}, kManagedNotRefreshed},
        RefreshWaitCase{"tree", {"app", "get", "guestbook", "-o", "tree"}, kTreeNotRefreshed},
        RefreshWaitCase{
            "resource", {"app", "get-resource", "guestbook", "--kind", "Pod"}, kTreeNotRefreshed},
        // A log stream's read failure ends the command with 1.
        RefreshWaitCase{"logs",
                        {"app", "logs", "guestbook"},
                        "stream read failed: rpc error: code = Unknown desc = error getting app "
                        "resource tree: " +
                            kTreeNotRefreshed,
                        1},
        RefreshWaitCase{"refresh",
                        {"app", "get", "guestbook", "--refresh"},
                        "application refresh deadline exceeded"}),
    [](const ::testing::TestParamInfo<RefreshWaitCase>& info) { return info.param.name; });

// A command with a time-out of its own waits until it: the bound is for waits without one.
TEST_F(CoreRefreshWaitE2E, TheCommandsOwnTimeOutHoldsOverTheBound) {
  Clock::duration took;
  auto done = Run({"app", "get", "guestbook", "--refresh", "--timeout", "6"},
                  {{"VUVEDU_UNANSWERED_WAIT_LIMIT", "1s"}}, &took);
  ASSERT_TRUE(done);
  // At its time-out `app get` reads the application again without refresh, and shows it.
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_THAT(done->out, HasSubstr("Timeout function: cancelling context manually\n"));
  EXPECT_THAT(done->out, HasSubstr("Name:               vorncd/guestbook\n"));
  EXPECT_THAT(done->err, HasSubstr("to refresh application \"guestbook\" in namespace \"" +
                                   cp_.ns() + "\"; the wait ends at the command's time-out\n"));
  EXPECT_GE(took, 6s);
}

}  // namespace
}  // namespace vuvedu::e2e
