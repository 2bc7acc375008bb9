#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/metrics/vec.h"

namespace vuvedu::metrics {
namespace {

// The hot path of every recording operation: find the series of two label values and add one.
// Threads > 1 write series of their own, as requests to different servers do.
void BM_CounterIncTwoLabels(benchmark::State& state) {
  static CounterVec counter("bench_total", "", {"server", "verb"});
  std::string server = "https://cluster-" + std::to_string(state.thread_index()) + ":6443";
  for (auto _ : state) counter.Inc({server, "Get"});
}
BENCHMARK(BM_CounterIncTwoLabels)->Threads(1)->Threads(4);

// All threads on one series: they share its shard's reader lock, but not a writer lock.
void BM_CounterIncSharedSeries(benchmark::State& state) {
  static CounterVec counter("bench_shared_total", "", {"server", "verb"});
  for (auto _ : state) counter.Inc({"https://kubernetes.default.svc", "List"});
}
BENCHMARK(BM_CounterIncSharedSeries)->Threads(1)->Threads(4);

void BM_HistogramObserveOneLabel(benchmark::State& state) {
  static HistogramVec histogram("bench_seconds", "", {"server"}, {0.25, 0.5, 1, 2, 4, 8, 16});
  for (auto _ : state) histogram.Observe({"https://kubernetes.default.svc"}, 1.5);
}
BENCHMARK(BM_HistogramObserveOneLabel);

}  // namespace
}  // namespace vuvedu::metrics
