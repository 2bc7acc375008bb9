/*
 * Checks selectors, resource rows, wait conditions and small text formatters by calling the
 * functions directly on applications built in memory. Most tests walk a table of cases under a
 * SCOPED_TRACE, so a failure tells which case broke. The selector and row tests share
 * AppWithResources, whose three resources differ in group, sync state and health. A change to that
 * fixture alters the expected names, counts and order in both.
 */
#include "cmd/vuvedu/commands/app_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_list.h"
#include "cmd/vuvedu/commands/app_wait.h"

namespace vuvedu::commands {
namespace {

using ::testing::ElementsAre;

// The Secret has no health, which must come out as an empty string in its row. Deployment and
// Service share the name "ui", so a name alone does not identify a row and the tests compare with
// the kind included.
v1alpha1::Application AppWithResources() {
  v1alpha1::Application app;
  app.status.resources = {
      {.group = "apps",
       .kind = "Deployment",
       .namespace_ = "web",
       .name = "ui",
       .status = "Synced",
       .health = v1alpha1::HealthStatus{.status = "Healthy"}},
      {.kind = "Secret", .namespace_ = "web", .name = "creds", .status = "OutOfSync"},
      {.kind = "Service",
       .namespace_ = "web",
       .name = "ui",
       .status = "Synced",
       .health = v1alpha1::HealthStatus{.status = "Progressing"}},
  };
  return app;
}

TEST(ResourceSelectors, ParseAndMatch) {
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> included;  // names of AppWithResources kept, as Kind/Name
  };
  // With no selector, or with exclusions alone, whatever is not excluded is kept. An exclusion
  // also beats an inclusion that matches the same resource: "*:*:*" with "!apps:*:*" drops the
  // Deployment. A namespace in the name field must match as well, so ":Service:other/ui" keeps
  // nothing.
  const Case cases[] = {
      {{}, {"Deployment/ui", "Secret/creds", "Service/ui"}},
      {{"!*:Secret:*"}, {"Deployment/ui", "Service/ui"}},
      {{"apps:Deployment:ui", ":Service:web/ui"}, {"Deployment/ui", "Service/ui"}},
      {{":Service:other/ui"}, {}},
      {{"*:*:*", "!apps:*:*"}, {"Secret/creds", "Service/ui"}},
  };
  v1alpha1::Application app = AppWithResources();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selectors));
    auto selectors = ParseSelectedResources(c.selectors);
    ASSERT_TRUE(selectors) << selectors.error().message();
    std::vector<std::string> kept;
    for (const auto& s : GetResourceStates(app, *selectors)) kept.push_back(s.kind + "/" + s.name);
    // Rows come back ordered by key, where the empty group puts "/Secret/web/creds" before
    // "apps/Deployment/web/ui". Sorting by Kind/Name makes the comparison independent of that.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.included);
  }
  auto excluded = ParseSelectedResources({"!apps:Deployment:ns/web"});
  ASSERT_TRUE(excluded);
  EXPECT_TRUE(excluded->front().exclude);
  EXPECT_EQ(excluded->front().namespace_, "ns");
  EXPECT_EQ(excluded->front().name, "web");
  // The "!" is taken off before the fields are split, so the error quotes the selector without it.
  EXPECT_EQ(ParseSelectedResources({"!apps:Deployment"}).error().message(),
            "resource should have GROUP:KIND:NAME, but instead got: apps:Deployment");
  EXPECT_EQ(ParseSelectedResources({"apps:Deployment:a/b/c"}).error().message(),
            "resource with namespace should have GROUP:KIND:NAMESPACE/NAME, but instead got: "
            "apps:Deployment:a/b/c");
}

// Combines the status resources with a finished sync that touched one of them and also ran a hook
// that is absent from the status list.
TEST(ResourceStates, SyncResultsFirstThenSortedRest) {
  v1alpha1::Application app = AppWithResources();
  v1alpha1::OperationState op;
  op.sync_result = v1alpha1::SyncOperationResult{};
  op.sync_result->resources = {
      {.kind = "Service",
       .namespace_ = "web",
       .name = "ui",
       .status = "Synced",
       .message = "configured"},
      {.group = "batch",
       .kind = "Job",
       .namespace_ = "web",
       .name = "migrate",
       .status = "Synced",
       .message = "done",
       .hook_type = "PreSync",
       .hook_phase = "Succeeded"},
  };
  app.status.operation_state = op;
  auto states = GetResourceStates(app, {});
  // Two sync results and three status resources give four rows, because the Service is in both
  // lists and is not repeated.
  ASSERT_EQ(states.size(), 4u);
  // Non-hook results take the live sync and health state; hooks keep their phase and code.
  EXPECT_EQ(states[0].Key(), "/Service/web/ui");
  EXPECT_EQ(states[0].status, "Synced");
  EXPECT_EQ(states[0].health, "Progressing");
  EXPECT_EQ(states[0].message, "configured");
  EXPECT_EQ(states[1].Key(), "batch/Job/web/migrate");
  // For a hook the phase lands in the status field and the result's own status code in the health
  // field, so "Succeeded" and "Synced" are not swapped by mistake here.
  EXPECT_EQ(states[1].status, "Succeeded");
  EXPECT_EQ(states[1].health, "Synced");
  EXPECT_EQ(states[1].hook, "PreSync");
  EXPECT_EQ(states[2].Key(), "/Secret/web/creds");
  EXPECT_EQ(states[2].health, "");
  EXPECT_EQ(states[3].Key(), "apps/Deployment/web/ui");

  ResourceState row = states[0];
  // An empty status is ignored and an equal health is no change, so the merge answers false. The
  // next call brings two new values and answers true, while the status it leaves empty stays
  // "Synced".
  EXPECT_FALSE(row.Merge({.status = "", .health = "Progressing"}));
  EXPECT_TRUE(row.Merge({.health = "Healthy", .message = "ok"}));
  EXPECT_EQ(row.health, "Healthy");
  EXPECT_EQ(row.message, "ok");
  EXPECT_EQ(row.status, "Synced");
  // The pattern asks for a numeric offset, so a time ending in "Z" would fail even on a machine
  // running in UTC.
  EXPECT_THAT(row.FormatItems()[0],
              ::testing::MatchesRegex(
                  R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2})"));
}

TEST(WaitConditions, ConditionFlags) {
  struct Case {
    WatchOpts watch;
    std::string health, sync;
    bool pending;
    bool ready;
  };
  const WatchOpts defaults = GetWatchOpts({});
  // Only the watched conditions count. The fourth case is ready although it is out of sync with an
  // operation pending, because neither is watched, and being suspended is enough although health
  // is asked for too. In the last case asking for deletion keeps a synced resource from being
  // ready.
  const Case cases[] = {
      {defaults, "Healthy", "Synced", false, true},
      {defaults, "Healthy", "Synced", true, false},
      {defaults, "Progressing", "Synced", false, false},
      {{.health = true, .suspended = true}, "Suspended", "OutOfSync", true, true},
      {{.degraded = true}, "Degraded", "OutOfSync", false, true},
      {{.sync = true, .delete_ = true}, "Healthy", "Synced", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health + "/" + c.sync);
    EXPECT_EQ(CheckResourceStatus(c.watch, c.health, c.sync, c.pending, false), c.ready);
  }
  EXPECT_TRUE(defaults.sync && defaults.health && defaults.operation && !defaults.suspended);
}

// An operation counts as in progress while it is requested or unfinished, and after a real sync
// until the application has been reconciled later than the finish time.
TEST(WaitConditions, OperationInProgress) {
  using namespace std::chrono_literals;
  // A fixed finish time lets the last two cases sit one second before and one second after it,
  // without depending on the clock.
  const codec::Time finished = codec::Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string name;
    bool pending, has_state, has_finish, dry_run;
    std::optional<codec::Time> reconciled;
    bool in_progress;
  };
  const Case cases[] = {
      {"pending", true, false, false, false, {}, true},
      {"none", false, false, false, false, {}, false},
      {"running", false, true, false, false, {}, true},
      {"dry run", false, true, true, true, {}, false},
      {"not reconciled", false, true, true, false, finished - 1s, true},
      {"reconciled", false, true, true, false, finished + 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::Application app;
    // A requested operation counts on its own, even when no operation state exists yet.
    if (c.pending) app.operation = v1alpha1::Operation{};
    if (c.has_state) {
      v1alpha1::OperationState op;
      if (c.has_finish) op.finished_at = finished;
      // The dry run case has no reconcile time and must still be done, since a finished dry run
      // does not wait for one.
      op.operation.sync = v1alpha1::SyncOperation{.dry_run = c.dry_run};
      app.status.operation_state = op;
    }
    app.status.reconciled_at = c.reconciled;
    EXPECT_EQ(CheckAppWaitConditions(app, GetWatchOpts({}), {}).operation_in_progress,
              c.in_progress);
  }
}

TEST(AppText, SmallFormatters) {
  // A hard refresh wins when both are asked for, and asking for neither gives no value rather than
  // an empty string.
  EXPECT_EQ(GetRefreshType(true, true), "hard");
  EXPECT_EQ(GetRefreshType(true, false), "normal");
  EXPECT_FALSE(GetRefreshType(false, false).has_value());
  // The three dots count towards the limit, so 77 characters and "..." make 80. Lengths are in
  // characters and not bytes: five "é" take ten bytes in UTF-8 yet fit a limit of 5. With a limit
  // of 2 there is no room for the dots, so two characters are kept and the result is longer than
  // the limit.
  EXPECT_EQ(TruncateString(std::string(100, 'v'), 80), std::string(77, 'v') + "...");
  EXPECT_EQ(TruncateString("ééééé", 5), "ééééé");
  EXPECT_EQ(TruncateString("ééééé", 4), "é...");
  EXPECT_EQ(TruncateString("abcdef", 2), "ab...");

  v1alpha1::Application app;
  EXPECT_EQ(FormatSyncPolicy(app), "Manual");
  EXPECT_EQ(FormatConditionsSummary(app), "<none>");
  app.spec.sync_policy = v1alpha1::SyncPolicy{.automated = v1alpha1::SyncPolicyAutomated{}};
  EXPECT_EQ(FormatSyncPolicy(app), "Auto");
  app.spec.sync_policy->automated->prune = true;
  EXPECT_EQ(FormatSyncPolicy(app), "Auto-Prune");
  // Switching automation off wins over the prune setting that is still present, so the text goes
  // back to "Manual".
  app.spec.sync_policy->automated->enabled = false;
  EXPECT_EQ(FormatSyncPolicy(app), "Manual");
}

}  // namespace
}  // namespace vuvedu::commands
