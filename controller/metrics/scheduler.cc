/*
 * Jobs run on one thread: AddFunc validates a schedule and queues an entry, Start launches Run,
 * and Run takes the entry with the earliest next time, waits for it and calls its job. The mutex
 * guards the entries, the change counter and the thread handle, but is released while a job runs,
 * so a job may itself call AddFunc.
 */
#include "controller/metrics/scheduler.h"

#include <algorithm>
#include <exception>

#include "util/duration/duration.h"
#include "util/log/log.h"

namespace vuvedu::controller::metrics {

Scheduler::~Scheduler() { Stop(); }

errors::Status Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  constexpr std::string_view kEvery = "@every ";
  auto invalid = [&](std::string_view why) {
    return errors::Fail("invalid schedule {:?}: {}", spec, why);
  };
  if (!spec.starts_with(kEvery)) return invalid("only \"@every <duration>\" is supported");
  auto every = duration::ParseDuration(spec.substr(kEvery.size()));
  if (!every) return invalid(every.error().message());
  if (every->count() <= 0) return invalid("the interval must be positive");
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{*every, Clock::now() + *every, std::move(job)});
  ++changes_;
  changed_.notify_all();
  return {};
}

size_t Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  auto now = Clock::now();
  for (auto& e : entries_) e.next = std::max(e.next, now + e.every);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Scheduler::Stop() {
  // The handle is moved out under the lock but joined after releasing it, because Run must take
  // the same mutex again before it can return.
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void Scheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto due = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.next < b.next; });
    uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    if (due == entries_.end()) {
      changed_.wait(lock, stop, changed);
      continue;
    }
    if (Clock::now() < due->next) {
      changed_.wait_until(lock, stop, due->next, changed);
      continue;
    }
    // Counting from the old due time avoids drift; after a long job, missed runs follow at once.
    due->next += due->every;
    // A copy, since AddFunc may reallocate entries_ during the unlocked call and leave due
    // dangling.
    auto job = due->job;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::Errorf("Scheduled job failed: %s", e.what());
    } catch (...) {
      log::Errorf("Scheduled job failed");
    }
    lock.lock();
  }
}

}  // namespace vuvedu::controller::metrics
