// Pod logs under load: ten pods, each logging 10,000 lines a second, parsed, merged in time
// order and encoded for the call's stream, as a PodLogs call does once its pod streams are open
// (the cluster and the transport left out, so that the figures are the merge's own).
//
//   build/release/server/application/server_application_bench --benchmark_filter=PodLogs
//
// PodLogsCapacity: the pods' text is there at once; how many lines a second one consumer
// delivers, and the most the merge held. PodLogsPaced: each pod's text arrives in real time,
// 100 lines every 10 ms (10,000 a second) for one second; the run keeps up when "lag_ms" (from
// the release of the last lines to their delivery) stays small, and "cpu_cores" is the CPU the
// whole pipeline (ten parsing threads and the consumer) used per second of wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/codec/codec.h"
#include "server/application/pod_logs.h"
#include "util/duration/rfc3339.h"

namespace vuvedu::server::application {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPods = 10;
constexpr int kLinesPerSecond = 10000;
constexpr int kLinesPerBatch = 100;  // every 10 ms
constexpr auto kBatchEvery = 10ms;

// One pod's stream text: `lines` lines one every 100 µs from a fixed start (the pods a
// microsecond apart), cut into batches of kLinesPerBatch lines.
std::vector<std::string> PodText(int pod, int lines) {
  const codec::Time start = *duration::ParseRFC3339("2024-05-01T12:00:00Z");
  std::vector<std::string> batches;
  std::string batch;
  for (int i = 0; i < lines; ++i) {
    const auto at = start + std::chrono::microseconds(i * 100 + pod);
    batch += duration::FormatRFC3339Nano(at);
    batch += fmt::format(
        " level=info msg=\"request served\" pod=web-{} path=/api/v1/items/{} status=200 "
        "took=1.2ms\n",
        pod, i);
    if ((i + 1) % kLinesPerBatch == 0) {
      batches.push_back(std::move(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

const std::vector<std::vector<std::string>>& Texts(int lines) {
  static std::map<int, std::vector<std::vector<std::string>>> cache;
  auto& texts = cache[lines];
  if (texts.empty()) {
    for (int pod = 0; pod < kPods; ++pod) texts.push_back(PodText(pod, lines));
  }
  return texts;
}

double CPUSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

struct Run {
  size_t delivered = 0;
  size_t bytes = 0;  // of the encoded entries
  Clock::duration took{};
  LogMerge::Held peak;
};

// Feeds every pod's text on a thread of its own (at its pace when `paced`) and delivers the
// merged entries on the calling thread, each encoded as the stream's message.
Run Pipeline(const std::vector<std::vector<std::string>>& texts, bool paced) {
  LogMerge merge(texts.size());
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  merge.SetReady([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_one();
  });
  const auto start = Clock::now();
  std::vector<std::thread> pods;
  for (size_t i = 0; i < texts.size(); ++i) {
    pods.emplace_back([&, i] {
      PodLogParser parser("web-" + std::to_string(i));
      auto push = [&](PodLogLine e) { return merge.Push(i, std::move(e)); };
      for (size_t b = 0; b < texts[i].size(); ++b) {
        if (paced) std::this_thread::sleep_until(start + kBatchEvery * b);
        parser.Feed(texts[i][b], push);
      }
      parser.Finish(push);
      merge.End(i);
    });
  }
  Run run;
  PodLogLine entry;
  for (;;) {
    const auto state = merge.Pop(&entry);
    if (state == LogMerge::State::kEntry) {
      appsvc::LogEntry message{.content = std::move(entry.line),
                               .time_stamp = entry.time_stamp,
                               .last = false,
                               .time_stamp_str = duration::FormatRFC3339Nano(entry.time_stamp),
                               .pod_name = std::move(entry.pod_name)};
      run.bytes += codec::ToProto(message).size();
      ++run.delivered;
      continue;
    }
    if (state == LogMerge::State::kDone) break;
    std::unique_lock lock(mu);
    if (!ready) cv.wait_for(lock, 20ms);
    ready = false;
    lock.unlock();
    merge.Tick(Clock::now());
  }
  run.took = Clock::now() - start;
  run.peak = merge.HeldPeak();
  for (auto& t : pods) t.join();
  return run;
}

void BM_PodLogsCapacity(benchmark::State& state) {
  const auto& texts = Texts(static_cast<int>(state.range(0)));
  size_t delivered = 0;
  LogMerge::Held peak;
  for (auto _ : state) {
    Run run = Pipeline(texts, false);
    delivered += run.delivered;
    peak.lines = std::max(peak.lines, run.peak.lines);
    peak.bytes = std::max(peak.bytes, run.peak.bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.counters["held_peak_lines"] = static_cast<double>(peak.lines);
  state.counters["held_peak_KiB"] = static_cast<double>(peak.bytes) / 1024;
}
BENCHMARK(BM_PodLogsCapacity)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PodLogsPaced(benchmark::State& state) {
  const auto& texts = Texts(kLinesPerSecond);
  for (auto _ : state) {
    const double cpu_before = CPUSeconds();
    Run run = Pipeline(texts, true);
    const double wall = std::chrono::duration<double>(run.took).count();
    state.counters["lines_per_s"] = static_cast<double>(run.delivered) / wall;
    state.counters["delivered"] = static_cast<double>(run.delivered);
    // From the release of the last lines to their delivery.
    const auto last_release = kBatchEvery * (texts[0].size() - 1);
    state.counters["lag_ms"] =
        std::chrono::duration<double, std::milli>(run.took - last_release).count();
    state.counters["cpu_cores"] = (CPUSeconds() - cpu_before) / wall;
    state.counters["held_peak_lines"] = static_cast<double>(run.peak.lines);
    state.counters["held_peak_KiB"] = static_cast<double>(run.peak.bytes) / 1024;
  }
}
BENCHMARK(BM_PodLogsPaced)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::server::application
