/*
 * Records raw clock readings as checkpoints arrive and turns them into durations only when Timings
 * is called.
 */
#include "util/stats/stats.h"

namespace vuvedu::stats {

std::function<Clock::time_point()> Now = [] { return Clock::now(); };

void TimingStats::AddCheckpoint(std::string name) {
  checkpoints.push_back({std::move(name), Now()});
}

std::map<std::string, std::chrono::nanoseconds> TimingStats::Timings() const {
  std::map<std::string, std::chrono::nanoseconds> out;
  Clock::time_point previous = start_time;
  for (const auto& c : checkpoints) {
    out[c.name] = c.time - previous;
    // Moves on even for a repeated name, so a duration covers one step.
    previous = c.time;
  }
  return out;
}

TimingStats NewTimingStats() { return TimingStats{.start_time = Now(), .checkpoints = {}}; }

}  // namespace vuvedu::stats
