// Settings reads from warm caches, writes followed by reads, and resource overrides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using testing::ConfigMapObject;
using testing::SecretObject;

// A fake API server holding `secrets` labelled secrets besides the two settings objects.
std::unique_ptr<fakekube::Server> Cluster(int secrets,
                                          const std::map<std::string, std::string>& cm = {}) {
  log::SetLevel(log::Level::kWarn);
  auto server = std::make_unique<fakekube::Server>();
  server->api().Create(ConfigMapObject(kConfigMapName, cm));
  server->api().Create(SecretObject(kSecretName, {{"server.secretkey", "sig"}}));
  for (int i = 0; i < secrets; ++i) {
    server->api().Create(SecretObject(
        "cluster-" + std::to_string(i),
        {{"server", "https://k8s-" + std::to_string(i) + ".example.com"}, {"name", "c"}}, true,
        {{kSecretTypeLabel, "cluster"}}));
  }
  return server;
}

// Times the two costs apart: the first GetSettings, which has to build the caches, goes into a
// counter, and the loop then measures only reads of the record already built. No write happens
// here, so nothing in this function forces a rebuild between iterations.
void BM_GetSettingsWarm(benchmark::State& state) {
  auto server = Cluster(static_cast<int>(state.range(0)));
  SettingsManager mgr(context::Background(), server->Client(), testing::kNs);
  auto start = std::chrono::steady_clock::now();
  auto first = mgr.GetSettings();
  state.counters["first_build_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // An error set before the loop makes the library skip the loop, so no timing is reported for a
  // failed build.
  if (!first) state.SkipWithError(first.err->message().c_str());
  for (auto _ : state) {
    auto s = mgr.GetSettings();
    benchmark::DoNotOptimize(s.settings);
  }
}
BENCHMARK(BM_GetSettingsWarm)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// UpdateConfigMap then GetSettings must see the new value; a reader thread calls GetSettings
// meanwhile and records its longest call.
void BM_WriteThenRead(benchmark::State& state) {
  auto server = Cluster(static_cast<int>(state.range(0)));
  SettingsManager mgr(context::Background(), server->Client(), testing::kNs);
  // This read builds the caches before the reader thread starts, so neither the loop nor the
  // samples include the first build.
  if (!mgr.GetSettings().settings) state.SkipWithError("no settings");
  std::atomic<bool> stop{false};
  std::vector<int64_t> samples;  // the reader's call times, ns
  // Room for 1048576 samples. With a pause of at least 50 us after each call, filling it takes
  // over 52 seconds, so shorter runs never reallocate.
  samples.reserve(1 << 20);
  std::thread reader([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      auto s = mgr.GetSettings();
      benchmark::DoNotOptimize(s.settings);
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int i = 0;
  for (auto _ : state) {
    // The counter makes each URL new. A repeated value would leave the data unchanged, and
    // UpdateConfigMap writes nothing in that case.
    std::string url = "https://cd" + std::to_string(++i) + ".example.com";
    auto st = mgr.UpdateConfigMap([&](ConfigMap& cm) -> errors::Status {
      cm.data["url"] = url;
      return {};
    });
    auto s = mgr.GetSettings();
    if (!st || !s.settings || s.settings->url != url) {
      state.SkipWithError("the read did not see the write");
      // Leaves the loop but not the function: the reader must still be stopped and joined, since
      // destroying a joinable std::thread terminates the program.
      break;
    }
  }
  stop = true;
  // Only the reader touches the samples until this join, which is why they need no lock; sorting
  // must stay after it.
  reader.join();
  std::sort(samples.begin(), samples.end());
  // Picks the sample at the truncated rank and turns nanoseconds into microseconds. With 1000
  // samples, 0.99 * 999 = 989.01 selects index 989; no samples give 0.
  auto at = [&](double q) {
    return samples.empty() ? 0.0 : samples[static_cast<size_t>(q * (samples.size() - 1))] / 1e3;
  };
  state.counters["reader_p50_us"] = at(0.5);
  state.counters["reader_p99_us"] = at(0.99);
  state.counters["reader_max_us"] = at(1.0);
}
BENCHMARK(BM_WriteThenRead)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_GetResourceOverrides(benchmark::State& state) {
  std::map<std::string, std::string> cm;
  for (int i = 0; i < state.range(0); ++i) {
    cm["resource.customizations.ignoreDifferences.example.com_Kind" + std::to_string(i)] =
        "jsonPointers:\n- /spec/replicas\njqPathExpressions:\n- .spec.x\n";
  }
  auto server = Cluster(0, cm);
  SettingsManager mgr(context::Background(), server->Client(), testing::kNs);
  // Fills the caches first, so that first_decode_ms covers the decoding and not the listing.
  if (!mgr.GetConfigMapByName(kConfigMapName)) state.SkipWithError("no config map");
  auto start = std::chrono::steady_clock::now();
  auto first = mgr.GetResourceOverrides();
  state.counters["first_decode_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The result is expected to hold one entry more than the keys configured above, so 300 keys must
  // give 301.
  if (!first || first->size() != static_cast<size_t>(state.range(0)) + 1) {
    state.SkipWithError("unexpected overrides");
  }
  for (auto _ : state) {
    auto o = mgr.GetResourceOverrides();
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_GetResourceOverrides)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vuvedu::settings
