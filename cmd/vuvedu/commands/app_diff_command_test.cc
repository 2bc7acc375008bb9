// `app diff` run as a child process against a loopback API server: exit statuses, ignore rules
// and the choice of a server-side diff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test fills the state from which the loopback server answers (`managed_`, `settings_`, the
// application given to `ServeApp`), calls `Run` with an argument list, and then reads the exit
// status, the printed text and what the server recorded. That state outlives a single run, so the
// table loops set again what their cases depend on before running. A "=====" header in the output
// stands for a reported difference, and its absence for a comparison that found none or never took
// place.
TEST_F(SyncDiffTest, DiffExitStatuses) {
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  json changed = live;
  changed["spec"] = {{"replicas", 3}};
  // A Service as its manifest gives it and as the API server stores it (port fields filled in).
  json service = Object("v1", "Service", "guestbook-ui");
  service["spec"]["ports"] = json::array({{{"name", "http"}, {"port", 80}}});
  json service_live = service;
  // Only the live side has `protocol` and `targetPort`. The pair must still compare as equal, or
  // the "in sync" case would print a header and end with 1.
  service_live["spec"]["ports"][0].update({{"protocol", "TCP"}, {"targetPort", 80}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool differs;
    int status;
  };
  // `differs` picks the served target and says whether a header must appear, while `status` is
  // checked on its own: with `--exit-code=false` the difference is printed and the command still
  // ends with 0.
  std::vector<Case> cases = {
      {"in sync", {"guestbook"}, false, 0},
      {"a difference", {"guestbook"}, true, 1},
      {"exit code off", {"guestbook", "--exit-code=false"}, true, 0},
      {"own exit code", {"guestbook", "--diff-exit-code", "5"}, true, 5},
      {"server-side", {"guestbook", "--server-side-diff", "--diff-exit-code", "7"}, true, 7},
      {"two arguments", {"a", "b"}, false, 2},
      {"no argument", {}, false, 2},
      {"concurrency 0",
       {"guestbook", "--server-side-diff", "--server-side-diff-concurrency", "0"},
       false,
       20},
      {"local folder missing", {"guestbook", "--local", "/nonexistent/vuvedu/app"}, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beside the Deployment of the case, a Service in sync apart from server-filled fields.
    managed_["guestbook"].items = {Managed(live, c.differs ? changed : live),
                                   Managed(service_live, service)};
    std::vector<std::string> args = {"app", "diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.differs) {
      EXPECT_THAT(run.out, HasSubstr("\n===== apps/Deployment web/guestbook-ui ======\n"));
    } else {
      // Cases refused before any comparison land here too: a wrong argument count ends with 2, a
      // concurrency of 0 with 20, and neither may print a header.
      EXPECT_THAT(run.out, Not(HasSubstr("=====")));
    }
  }
  // Exit status 7 could come from a client-side comparison as well, so the counter proves that the
  // server was asked to compare.
  EXPECT_GT(server_side_diffs_, 0);
}

TEST_F(SyncDiffTest, DiffHonoursIgnoreRulesOverridesAndKnownTypes) {
  // The same two differences, `replicas` and `paused`, are ruled out one after the other over
  // three runs, giving statuses 1, 1 and 0.
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  live["spec"] = {{"replicas", 1}, {"paused", false}};
  json target = live;
  target["spec"]["replicas"] = 3;   // ignored by the application's rule
  target["spec"]["paused"] = true;  // ignored by the installation's override (jq)
  json rollout = Object("dovivudu.re/v1alpha1", "Rollout", "canary");
  rollout["spec"]["template"]["spec"]["containers"] =
      json::array({{{"name", "web"}, {"resources", {{"limits", {{"cpu", "1000m"}}}}}}});
  json rollout_live = rollout;  // the API server wrote the quantity in its own form
  rollout_live["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]["cpu"] = "1";
  managed_["guestbook"].items = {Managed(live, target), Managed(rollout_live, rollout)};

  // No rule covers the Deployment yet, so it is printed, while the Rollout's "1000m" against "1"
  // must already count as equal.
  auto run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
  EXPECT_THAT(run.out, Not(HasSubstr("Rollout")));  // known types: 1000m is 1

  // The application's rule removes `replicas` only. `paused` still differs, which keeps the status
  // at 1.
  ServeApp(
      {{"spec",
        {{"ignoreDifferences",
          {{{"group", "apps"}, {"kind", "Deployment"}, {"jsonPointers", {"/spec/replicas"}}}}}}}});
  run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("paused"));
  EXPECT_THAT(run.out, Not(HasSubstr("replicas")));

  {
    // The application's rule from the previous run is still served, so this override leaves
    // nothing to report. The enclosing block releases the lock before the next `Run`.
    std::lock_guard lock(mu_);
    settings_.resource_overrides["apps/Deployment"].ignore_differences.jq_path_expressions = {
        ".spec.paused"};
  }
  run = Run({"app", "diff", "guestbook"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("=====")));
}

// The live Deployment as the cluster holds it, and as a repository holds it (no namespace, no
// instance label: the command fills both in before comparing).

TEST_F(SyncDiffTest, ServerSideDiffChoice) {
  // The target differs in every case, so the status and the header are the same on both routes;
  // the recorded queries tell a server-side comparison from a client-side one.
  json changed = LiveDeployment();
  changed["spec"] = {{"replicas", 3}};
  managed_["guestbook"].items = {Managed(LiveDeployment(), changed)};
  const std::string kWarning = "Warning: Application does not have ServerSideDiff=true annotation.";
  struct Case {
    std::string compare_options;  // the annotation; empty: none
    std::vector<std::string> args;
    bool server_side;
    bool warned;
  };
  // A flag on the command line beats the annotation in both directions; without one the annotation
  // decides, also as one entry of a comma-separated list. The warning belongs to server-side runs
  // lacking `ServerSideDiff=true`, so an annotation of `ServerSideDiff=false` together with the
  // flag warns too.
  std::vector<Case> cases = {
      {"", {}, false, false},
      {"ServerSideDiff=true", {}, true, false},
      {"IgnoreExtraneous, ServerSideDiff=true", {}, true, false},
      {"ServerSideDiff=true", {"--server-side-diff=false"}, false, false},
      {"ServerSideDiff=false", {}, false, false},
      {"", {"--server-side-diff"}, true, true},
      {"ServerSideDiff=false", {"--server-side-diff=true"}, true, true},
      {"ServerSideDiff=true", {"--server-side-diff"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compare_options + " " + ::testing::PrintToString(c.args));
    json patch = json::object();
    if (!c.compare_options.empty()) {
      patch["metadata"]["annotations"] = {
          {"zuzure.redodire.re/compare-options", c.compare_options}};
    }
    patch["spec"]["project"] = "team";
    ServeApp(patch);
    // Cleared for each case so that the size check below counts the queries of this run alone.
    server_side_queries_.clear();
    std::vector<std::string> args = {"app", "diff", "vorn/guestbook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
    EXPECT_EQ(run.err.find(kWarning) != std::string::npos, c.warned) << run.err;
    if (!c.server_side) {
      EXPECT_TRUE(server_side_queries_.empty());
      continue;
    }
    ASSERT_EQ(server_side_queries_.size(), 1u);
    const auto& q = server_side_queries_[0];
    EXPECT_EQ(q.app_name, "guestbook");
    EXPECT_EQ(q.app_namespace, "vorn");
    EXPECT_EQ(q.project, "team");
    ASSERT_EQ(q.live_resources.size(), 1u);
    EXPECT_EQ(q.live_resources[0].name, "guestbook-ui");
    // Comparing parsed JSON keeps the check independent of how the manifest text was formatted.
    EXPECT_EQ(json::parse(q.target_manifests.at(0)), changed);
  }
}

}  // namespace
}  // namespace vuvedu::commands
