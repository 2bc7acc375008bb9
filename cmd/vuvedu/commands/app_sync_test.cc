// `app sync` run as a child process against a loopback API server: the requests it sends,
// what it prints and how it ends.
#include "cmd/vuvedu/commands/app_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the command once for each broken combination of arguments and expects status 1 with the
// matching message. The fixture's syncs_ collects the sync requests that arrive, so an empty list
// at the end shows that none of the runs got as far as sending one.
TEST_F(SyncDiffTest, SyncArgumentChecksFailBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: help
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{"a", "b", "-l", "team=a"},
       "Cannot use selector option when application name(s) passed as argument(s)"},
      {{"a", "b", "--revisions", "1.0", "--source-positions", "1"},
       "Cannot use --revisions and --source-positions options"},
      {{"a", "b", "--source-names", "x"}, "Cannot use --revisions and --source-names options"},
      {{"a", "--source-names", "x", "--source-positions", "1", "--revisions", "1"},
       "Only one of source-positions and source-names can be specified."},
      {{"a", "--source-positions", "1", "--revisions", "a", "--revisions", "b"},
       "length of values for both flags should be same"},
      {{"a", "--source-positions", "0", "--revisions", "a"},
       "source-position cannot be less than or equal to 0, Counting starts at 1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"app", "sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = Run(args);
    EXPECT_EQ(run.status, 1) << run.err;
    if (c.message.empty()) {
      // The usage text may come on either stream, so both are searched.
      EXPECT_THAT(run.out + run.err, HasSubstr("Usage:"));
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.message));
    }
  }
  EXPECT_TRUE(syncs_.empty());
}

// Sends one request with many flags set and compares its whole JSON form with a stored file, so a
// field that changes or disappears shows up. Two revisions go with the two positions in "1,2", as
// the length check demands, and --async spares the test from waiting for an operation.
TEST_F(SyncDiffTest, SyncRequestGolden) {
  auto run = Run({"app",
                  "sync",
                  "vorn/guestbook",
                  "--async",
                  "--replace",
                  "--apply-out-of-sync-only",
                  "--retry-limit",
                  "2",
                  "--retry-backoff-duration",
                  "90m",
                  "--prune",
                  "--strategy",
                  "apply",
                  "--force",
                  "--info",
                  "ticket=42",
                  "--source-positions",
                  "1,2",
                  "--revisions",
                  "a",
                  "--revisions",
                  "b"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Asserted, not just expected, because syncs_[0] is read next.
  ASSERT_EQ(syncs_.size(), 1u);
  // The two-space indent and the final newline are part of the compared text.
  const std::string actual = codec::ToJSON(syncs_[0], {.indent = 2}) + "\n";
  ExpectGolden("sync_request.golden", actual);
}

// Calls BuildSyncRequest directly. The three steps share one flags object, so each adds to the
// settings left by the step before.
TEST(BuildSyncRequestTest, StrategyRetryAndOptions) {
  SyncRequestFlags f;
  // Both backoff durations are set while the limit is still 0, which shows that they do not bring
  // in a retry strategy by themselves.
  f.retry_backoff_duration = std::chrono::seconds(5);
  f.retry_backoff_max_duration = std::chrono::minutes(3);
  auto plain = BuildSyncRequest("guestbook", f, {}, {}, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "guestbook");
  EXPECT_TRUE(plain->app_namespace.empty());
  EXPECT_FALSE(plain->retry_strategy);
  EXPECT_FALSE(plain->sync_options);
  ASSERT_TRUE(plain->strategy && plain->strategy->hook);

  // Any nonzero limit turns the retry strategy on, negative ones included.
  f.retry_limit = -1;
  f.server_side = true;
  auto retry = BuildSyncRequest("team/guestbook", f, {}, {}, {});
  ASSERT_TRUE(retry && retry->retry_strategy);
  EXPECT_EQ(retry->app_namespace, "team");
  EXPECT_EQ(retry->retry_strategy->limit, -1);
  EXPECT_EQ(retry->retry_strategy->backoff->duration, "5s");
  // Whole minutes keep their seconds part in the text, hence "3m0s".
  EXPECT_EQ(retry->retry_strategy->backoff->max_duration, "3m0s");
  EXPECT_EQ(retry->sync_options->items, std::vector<std::string>{"ServerSideApply=true"});

  // Differs from the accepted "apply" only in its capital letter.
  f.strategy = "Apply";
  auto bad = BuildSyncRequest("guestbook", f, {}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unknown sync strategy: 'Apply'");
}

// Each row shapes the finished operation that the server reports, runs a sync that waits for it,
// and checks the exit status. The same two skipped resources fail a full sync but not one narrowed
// by --resource, and a dry run ends with 0 even though its phase is Failed.
TEST_F(SyncDiffTest, SyncOutcomeChecks) {
  struct Case {
    std::string name;
    std::string phase;
    std::string sync_status;
    // How many PruneSkipped results to add; the expected message repeats the number, so 2 gives "2
    // resources require pruning".
    int prune_skipped;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"success", "Succeeded", "Synced", 0, {}, 0, ""},
      {"failed phase", "Failed", "Synced", 0, {}, 1, "Operation has completed with phase: Failed"},
      {"pruning required", "Succeeded", "OutOfSync", 2, {}, 1, "2 resources require pruning"},
      {"pruning ignored with a selector",
       "Succeeded",
       "OutOfSync",
       2,
       {"--resource", "apps:Deployment:guestbook-ui"},
       0,
       ""},
      {"dry run ignores the phase", "Failed", "OutOfSync", 2, {"--dry-run"}, 0, ""},
  };
  // Each row starts again from this copy. Otherwise the results appended below would pile up, and
  // the second row with 2 skipped resources would see 4.
  const v1alpha1::Application base = app_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before Run, so a request handler that needs mu_ is not
      // held up during the run.
      std::lock_guard lock(mu_);
      app_ = base;
      app_.status.sync.status = c.sync_status;
      auto& op = *app_.status.operation_state;
      op.phase = c.phase;
      // The reported operation is marked as a dry run by hand, to agree with the flag the command
      // is given.
      if (c.extra == std::vector<std::string>{"--dry-run"}) op.operation.sync->dry_run = true;
      for (int i = 0; i < c.prune_skipped; ++i) {
        v1alpha1::ResourceResult res;
        res.kind = "ConfigMap";
        res.name = "old-" + std::to_string(i);
        res.status = "PruneSkipped";
        res.message = "ignored (requires pruning)";
        op.sync_result->resources.push_back(res);
      }
    }
    // The timeout bounds the wait, since these runs do not use --async.
    std::vector<std::string> args = {"app", "sync", "vorn/guestbook", "--timeout", "10"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.message));
    }
  }
}

// Both applications hold a Deployment and a Service with the same names, and only the label sits
// on a different one. Selectors carried over from a1 to a2 would therefore give the second request
// two resources instead of one.
TEST_F(SyncDiffTest, SelectorsFromLabelsBelongToTheirApplication) {
  manifests_["a1"] = {Object("apps/v1", "Deployment", "guestbook-ui", {{"team", "a"}}).dump(),
                      Object("v1", "Service", "guestbook-ui").dump()};
  // The trailing "null" manifest must be passed over without failing the run.
  manifests_["a2"] = {Object("apps/v1", "Deployment", "guestbook-ui").dump(),
                      Object("v1", "Service", "guestbook-ui", {{"team", "a"}}).dump(), "null"};
  auto run = Run({"app", "sync", "a1", "a2", "--label", "team=a", "--async"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The name of the app is  a1\n"));
  ASSERT_EQ(syncs_.size(), 2u);
  ASSERT_EQ(syncs_[0].resources.size(), 1u);
  EXPECT_EQ(syncs_[0].resources[0].kind, "Deployment");
  ASSERT_EQ(syncs_[1].resources.size(), 1u);
  EXPECT_EQ(syncs_[1].resources[0].kind, "Service");

  // No object carries the label, so the selector list comes back empty. The command then ends with
  // status 1 and does not fall back to syncing the whole application.
  manifests_["a3"] = {Object("v1", "Service", "guestbook-ui").dump()};
  auto none = Run({"app", "sync", "a3", "--label", "team=a", "--async"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("No matching resources found for labels: [team=a]"));
}

// Previews two applications in one run, the one without differences first, to show that the loop
// goes on to the second.
TEST_F(SyncDiffTest, PreviewWithoutDifferencesSkipsOnlyThatApplication) {
  json live = Object("apps/v1", "Deployment", "guestbook-ui");
  json changed = live;
  changed["spec"] = {{"replicas", 3}};
  // Live and target are the same object here, so nothing differs; the other application's target
  // adds three replicas.
  managed_["same"].items = {Managed(live, live)};
  managed_["changed"].items = {Managed(live, changed)};
  // Standard input is empty because --assumeYes leaves no question to answer.
  auto run =
      Run({"app", "sync", "same", "changed", "--preview-changes", "--assumeYes", "--async"}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("====== Previewing differences between live and desired state "
                                 "of application same ======\n====== No Differences found"));
  EXPECT_THAT(run.out, HasSubstr("===== apps/Deployment web/guestbook-ui ======"));
  EXPECT_THAT(run.out, HasSubstr("replicas: 3"));
  ASSERT_EQ(syncs_.size(), 1u);
  EXPECT_EQ(syncs_[0].name, "changed");

  // Without --assumeYes the "n" on standard input answers the prompt, and the run still ends with
  // status 0.
  auto declined = Run({"app", "sync", "changed", "--preview-changes", "--async"}, "n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("Do you want to continue the sync process? (y/n): "));
  // syncs_ still holds the request from the first run, so an unchanged count of 1 means the
  // declined run sent nothing.
  EXPECT_EQ(syncs_.size(), 1u);
}

}  // namespace
}  // namespace vuvedu::commands
