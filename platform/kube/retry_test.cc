/*
 * Checks how often RetryOnConflict calls its attempt and what it answers, using lambdas that count
 * their calls and fail on cue. The first test runs a table of outcomes with real waits; the second
 * checks the wait lengths and a context that has already ended.
 */
#include "platform/kube/retry.h"

#include <gtest/gtest.h>

#include "platform/kube/status.h"

namespace vuvedu::kube {
namespace {

using std::chrono::milliseconds;

// How many attempts run, and what the call answers, for attempts that fail in a given way.
TEST(RetryOnConflict, RepeatsOnlyConflictsAndAtMostFourTimes) {
  const errors::Error conflict = NewConflict("appprojects", "a", "stale");
  struct Case {
    std::string name;
    int conflicts_before;  // attempts that conflict before the outcome below
    errors::Status outcome;
    int want_attempts;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"first attempt succeeds", 0, {}, 1, true},
      {"two conflicts, then success", 2, {}, 3, true},
      {"three conflicts, then success", 3, {}, 4, true},
      {"four conflicts", 4, {}, 4, false},
      {"another failure ends at once", 1, std::unexpected(NewNotFound("appprojects", "a")), 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    auto st = RetryOnConflict(context::Background(), kDefaultBackoff, [&]() -> errors::Status {
      // The old count is compared while the new one is kept: with conflicts_before 2, calls one
      // and two conflict and call three returns the outcome, leaving attempts at 3. With 4, the
      // successful outcome is never reached.
      if (attempts++ < c.conflicts_before) return std::unexpected(conflict);
      return c.outcome;
    });
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(st.has_value(), c.want_ok);
    // The NotFound case fails too, but not with a conflict, so only the exhausted case is checked
    // here.
    if (!c.want_ok && c.conflicts_before == 4) {
      EXPECT_TRUE(IsConflict(st.error()));
    }
  }
}

TEST(RetryOnConflict, WaitsGrowAndAContextsEndStopsThem) {
  EXPECT_EQ(BackoffStep(kDefaultBackoff, 1), milliseconds(10));
  EXPECT_EQ(BackoffStep(kDefaultBackoff, 2), milliseconds(50));
  EXPECT_EQ(BackoffStep(kDefaultBackoff, 3), milliseconds(250));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the call, yet one attempt still runs, since the context is consulted only
  // when waiting.
  cancel();
  int attempts = 0;
  auto st = RetryOnConflict(ctx, kDefaultBackoff, [&]() -> errors::Status {
    ++attempts;
    return std::unexpected(NewConflict("appprojects", "a", "stale"));
  });
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConflict(st.error()));
}

}  // namespace
}  // namespace vuvedu::kube
