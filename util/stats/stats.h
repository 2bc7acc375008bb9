// Timings of the steps of one operation: a start time and named checkpoints, each checkpoint
// closing the step that ran since the one before it.
//
//   stats::TimingStats ts = stats::NewTimingStats();
//   ... read settings ...
//   ts.AddCheckpoint("settings_ms");
//   ... render manifests ...
//   ts.AddCheckpoint("manifests_ms");
//   for (const auto& [name, took] : ts.Timings()) ...   // settings_ms, manifests_ms
//
// Callers name checkpoints with the suffix "_ms" and report each duration in whole
// milliseconds. A record belongs to one task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vuvedu::stats {

using Clock = std::chrono::steady_clock;

// The clock every record reads; tests may replace it (not while records are in use).
extern std::function<Clock::time_point()> Now;

struct TimingStats {
  Clock::time_point start_time;
  struct Checkpoint {
    std::string name;
    Clock::time_point time;
  };
  std::vector<Checkpoint> checkpoints;

  // Appends a checkpoint at the clock's time.
  void AddCheckpoint(std::string name);
  // Each checkpoint's name with the time since the checkpoint before it (the first: since the
  // start). A name recorded twice keeps its later duration.
  std::map<std::string, std::chrono::nanoseconds> Timings() const;
};

// A record started now, without checkpoints.
TimingStats NewTimingStats();

}  // namespace vuvedu::stats
