// How a core-mode command ends while its in-process server still works, end to end: the built
// program (the sanitizer build in the suite) against the fake cluster. A fatal error on one of
// the server's tasks ends the process while other tasks serve a call; the end must keep the
// status and message it has, and nothing the other tasks still use may be destroyed under them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// What a sanitizer writes when it finds a fault (ASan, UBSan, LSan alike).
void ExpectNoSanitizerReport(const Result& run) {
  EXPECT_THAT(run.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(run.err, Not(HasSubstr("runtime error:")));
}

class CoreEndE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
    // The first start initialises the settings (the administrator's password among them); the
    // runs below start from initialised settings, as users of an installed service do.
    auto first = vuvedu_.Run({"app", "list", "--core"});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  // Runs `args` `runs` times, a few at once, as a user's scripts would.
  std::vector<Result> RunMany(const std::vector<std::string>& args, int runs) {
    constexpr int kAtOnce = 4;
    std::vector<Result> results(runs);
    std::vector<std::jthread> workers;
    for (int w = 0; w < kAtOnce; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < runs; i += kAtOnce) results[i] = vuvedu_.Run(args);
      });
    }
    workers.clear();
    return results;
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

// The RBAC loader's first reading fails on the server's own task while the start probe's call
// still runs on another: every run ends with the message and the fatal check's status.
TEST_F(CoreEndE2E, AMalformedScopesValueEndsEveryRunWithItsMessage) {
  cp_.api().Create({{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata",
                     {{"name", "vuvedu-rbac-cm"},
                      {"namespace", cp_.ns()},
                      {"labels", {{"app.kubernetes.io/part-of", "vorncd"}}}}},
                    {"data", {{"scopes", "[groups"}}}});
  constexpr int kRuns = 12;
  auto results = RunMany({"app", "list", "--core"}, kRuns);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Result& run = results[i];
    EXPECT_EQ(run.status, 20) << run.err;
    EXPECT_THAT(run.err, HasSubstr("error unmarshalling scopes: "));
    EXPECT_EQ(run.out, "");
    ExpectNoSanitizerReport(run);
  }
}

// A normal end while the server's tasks (informers, the RBAC loader, the settings watch) still
// run: the output is whole and nothing is torn down under them.
TEST_F(CoreEndE2E, ANormalEndLeavesTheServersTasksAlone) {
  constexpr int kRuns = 8;
  auto results = RunMany({"app", "list", "--core", "-o", "name"}, kRuns);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Result& run = results[i];
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "vorncd/guestbook\n");
    ExpectNoSanitizerReport(run);
  }
}

}  // namespace
}  // namespace vuvedu::e2e
