/*
 * Drives a record with a clock moved by hand, so the expected durations are exact and nothing
 * sleeps.
 */
#include "util/stats/stats.h"

#include <gtest/gtest.h>

namespace vuvedu::stats {
namespace {

using namespace std::chrono_literals;

TEST(TimingStatsTest, EachCheckpointMeasuresTheStepBeforeIt) {
  Clock::time_point now{};
  auto saved = Now;
  Now = [&now] { return now; };
  TimingStats ts = NewTimingStats();
  now += 5ms;
  ts.AddCheckpoint("a_ms");
  now += 7ms;
  ts.AddCheckpoint("b_ms");
  EXPECT_EQ(ts.Timings(),
            (std::map<std::string, std::chrono::nanoseconds>{{"a_ms", 5ms}, {"b_ms", 7ms}}));
  now += 3ms;
  ts.AddCheckpoint("a_ms");  // recorded twice: the later step wins
  // Put back before the ASSERT below, which can return early and would leave the global clock
  // referring to a dead local.
  Now = saved;

  auto timings = ts.Timings();
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings["a_ms"], 3ms);
  EXPECT_EQ(timings["b_ms"], 7ms);
  EXPECT_TRUE(NewTimingStats().Timings().empty());
}

}  // namespace
}  // namespace vuvedu::stats
