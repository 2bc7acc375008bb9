// A job scheduler for jobs that run at a fixed interval.
//
//   metrics::Scheduler scheduler;
//   if (auto st = scheduler.AddFunc("@every 1h0m0s", [] { Reset(); }); !st) ...
//   scheduler.Start();   // each job runs on the scheduler's own thread, one job at a time
//
// A job that throws is caught and logged; the scheduler goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::controller::metrics {

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job on the schedule "@every <duration>" (a duration such as "1h0m0s"; it must be
  // positive). Other texts fail: "invalid schedule \"x\": ...".
  errors::Status AddFunc(std::string_view spec, std::function<void()> job);
  // The number of jobs.
  size_t Entries() const;
  // Starts running the jobs (a second call does nothing). Each job first runs one interval
  // after the start (or after being added, when later).
  void Start();
  // Stops the thread; a running job finishes first. Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::chrono::nanoseconds every;
    Clock::time_point next;
    std::function<void()> job;
  };
  void Run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Entry> entries_;
  uint64_t changes_ = 0;  // entries added, so that the thread notices a new earlier job
  std::jthread thread_;
};

}  // namespace vuvedu::controller::metrics
