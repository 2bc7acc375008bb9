/*
 * Checks the retry, option, selector, result and history helpers of the sync records against fixed
 * inputs, without reading the clock. The larger input sets are tables of cases run through one
 * loop, with the failing case named in the output. Where a helper returns a result or a pointer,
 * an ASSERT comes before it is read, so a failure ends the test instead of dereferencing nothing.
 */
#include "pkg/apis/application/v1alpha1/sync.h"

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

using std::chrono::seconds;

TEST(Sync, NextRetryAt) {
  const codec::Time t(seconds(1714557600));
  struct Case {
    std::string name;
    std::optional<Backoff> backoff;
    int64_t retry;
    std::chrono::nanoseconds wait;
    // Empty means the call must succeed and `wait` is compared; otherwise the message must be
    // equal and `wait` is ignored.
    std::string error;
  };
  // The waits follow base × factor^retry: by default 5 s × 2^5 = 160 s, while 5 s × 2^6 = 320 s is
  // cut to the 180 s cap. A maximum of "0" removes the cap, so 1 s × 2^20 gives 1048576 s, whereas
  // an empty maximum keeps the default one. Without a cap, 1 h × 10^30 exceeds the clock's range
  // and must stop at its last instant rather than wrap.
  std::vector<Case> cases = {
      {"defaults, first", std::nullopt, 0, seconds(5), ""},
      {"defaults, doubling", std::nullopt, 5, seconds(160), ""},
      {"defaults, capped", std::nullopt, 6, seconds(180), ""},
      {"defaults, far", std::nullopt, 10, seconds(180), ""},
      {"bare seconds, factor 3, max 1h", Backoff{"10", 3, "1h"}, 2, seconds(90), ""},
      {"no cap", Backoff{"1s", std::nullopt, "0"}, 20, seconds(1048576), ""},
      {"duration text", Backoff{"2m", 1, ""}, 4, seconds(120), ""},
      {"huge uncapped wait ends at the latest time", Backoff{"1h", 10, "0"}, 30,
       codec::Time::max() - t, ""},
      {"bad duration", Backoff{"ten", 2, ""}, 0, {}, "unable to parse ten as a duration"},
      {"bad max", Backoff{"", 2, "1d"}, 0, {}, "unable to parse 1d as a duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit stays 0 here, yet retries up to 30 get a time: computing the wait does not enforce
    // the limit.
    RetryStrategy r{.backoff = c.backoff};
    auto at = r.NextRetryAt(t, c.retry);
    if (!c.error.empty()) {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(*at - t, c.wait);
  }
}

TEST(Sync, Options) {
  SyncOptions opts;
  // AddOption returns a new list, so its result has to be assigned; the second, equal text adds
  // nothing.
  opts = opts.AddOption("Validate=false").AddOption("Validate=false");
  EXPECT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts.RemoveOption("Prune=false"), opts);
  // "PruneLast=true" stands first to show that a lookup of "Prune" compares the whole name, not a
  // prefix. Of the two "Prune" items the earlier wins, giving "confirm".
  opts = {"PruneLast=true", "Prune=confirm", "Prune=false"};
  EXPECT_EQ(opts.GetOptionValue("Prune"), "confirm");
  EXPECT_EQ(opts.GetOptionValue("Delete"), std::nullopt);
  EXPECT_TRUE(opts.HasOption("Prune=false"));
  EXPECT_FALSE(opts.HasOption("Prune=true"));
  EXPECT_EQ(opts.RemoveOption("Prune=confirm"), (SyncOptions{"PruneLast=true", "Prune=false"}));

  SyncPolicy policy;
  EXPECT_TRUE(policy.IsZero());
  // An empty automated block already turns automated sync on, because an unset `enabled` counts as
  // true; only an explicit false turns it off.
  policy.automated = SyncPolicyAutomated{};
  EXPECT_TRUE(policy.IsAutomatedSyncEnabled());
  policy.automated->enabled = false;
  EXPECT_FALSE(policy.IsAutomatedSyncEnabled());
  EXPECT_FALSE(policy.automated->GetPrune());

  SyncStrategy strategy{.hook = SyncStrategyHook{{true}}};
  EXPECT_TRUE(strategy.Force());
  // Once `apply` is present it decides alone: its false hides the hook's true.
  strategy.apply = SyncStrategyApply{false};
  EXPECT_FALSE(strategy.Force());
}

// The options the sync matches, and nothing else, pass.
TEST(Sync, ValidateSyncOption) {
  for (const char* known :
       {"Prune=false", "Prune=confirm", "Delete=confirm", "PruneLast=true", "Replace=true",
        "Force=true", "Validate=false", "ServerSideApply=false", "SkipDryRunOnMissingResource=true",
        "CreateNamespace=true", "ApplyOutOfSyncOnly=true", "RespectIgnoreDifferences=true",
        "FailOnSharedResource=true", "ClientSideApplyMigration=false",
        "PrunePropagationPolicy=orphan"}) {
    EXPECT_TRUE(ValidateSyncOption(known)) << known;
  }
  // Names and values are case-sensitive. A known name with a missing or wrong value is told its
  // values, while an unknown name or an empty text gets the list of known names.
  struct Case {
    std::string option, error;
  } refused[] = {
      {"CreateNamespace=True", "CreateNamespace takes true or false"},
      {"Prune", "Prune takes true, false or confirm"},
      {"PrunePropagationPolicy=Orphan",
       "PrunePropagationPolicy takes background, foreground or orphan"},
      {"", "not an option the sync knows (ApplyOutOfSyncOnly, "},
      {"createNamespace=true", "not an option the sync knows (ApplyOutOfSyncOnly, "},
  };
  for (const Case& c : refused) {
    auto st = ValidateSyncOption(c.option);
    ASSERT_FALSE(st) << c.option;
    // Only the beginning is compared, since the list of known names runs on after the expected
    // text.
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
  }
}

TEST(Sync, ResourceSelectors) {
  SyncOperationResource any_deployment{"*", "Deployment", "*", ""};
  metav1::GroupVersionKind deploy{"apps", "v1", "Deployment"};
  EXPECT_TRUE(any_deployment.Compare("web", "prod", deploy));
  EXPECT_FALSE(any_deployment.Compare("web", "prod", {"apps", "v1", "StatefulSet"}));
  // HasIdentity takes "*" literally, so the selector that Compare accepts fails here. It passes
  // below only because the resource's own group and name are "*", and its empty namespace accepts
  // "prod".
  EXPECT_FALSE(any_deployment.HasIdentity("web", "prod", deploy));
  EXPECT_TRUE(any_deployment.HasIdentity("*", "prod", {"*", "v1", "Deployment"}));
  SyncOperationResource exact{"apps", "Deployment", "web", "prod"};
  EXPECT_TRUE(exact.HasIdentity("web", "prod", deploy));
  EXPECT_FALSE(exact.HasIdentity("web", "dev", deploy));
  // The in-memory exclusion mark is never encoded.
  exact.exclude = true;
  EXPECT_EQ(codec::ToJSON(exact),
            R"({"group":"apps","kind":"Deployment","name":"web","namespace":"prod"})");
}

TEST(Sync, ResultsAndHistory) {
  ResourceResults results;
  results.push_back({.kind = "ConfigMap", .name = "a", .status = "PruneSkipped",
                     .message = "ignored (requires pruning)", .sync_phase = "Sync"});
  results.push_back({.kind = "ConfigMap", .name = "b", .status = "PruneSkipped",
                     .message = "ignored (no prune)"});
  results.push_back({.kind = "ConfigMap", .name = "c", .status = "Pruned"});
  // Only "a" counts: the message of "b" contains "no prune", and "c" was already pruned.
  EXPECT_EQ(results.PruningRequired(), 1);
  auto [i, found] = results.Find("", "ConfigMap", "", "a", "Sync");
  EXPECT_EQ(i, 0);
  ASSERT_NE(found, nullptr);
  // The pointer tells a miss from a hit; the index is 0 in both cases.
  EXPECT_EQ(results.Find("", "ConfigMap", "", "a", "PreSync").second, nullptr);

  RevisionHistories history;
  for (int k = 1; k <= 12; ++k) history.push_back({.id = k});
  // Of ids 1 to 12 the last ten remain, so 1 and 2 are dropped from the front.
  auto kept = history.Trunc(10);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().id, 3);
  EXPECT_EQ(kept.LastRevisionHistory().id, 12);
  EXPECT_TRUE(history.Trunc(0).empty());
  EXPECT_TRUE(history.Trunc(-1).empty());
  EXPECT_EQ(history.Trunc(20).size(), 12u);
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
