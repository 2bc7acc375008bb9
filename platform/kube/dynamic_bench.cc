// Listing and watching 5,000 objects from the fake API server, and decoding a 5,000-event
// watch stream, with `kubectl get` on the same objects as the peer.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/kube/dynamic.h"
#include "platform/kube/watch.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
// Sets both the seeded object count and the number each loop must see, so the rates below are
// comparable.
constexpr int kObjects = 5000;

// Builds one object from its index: 42 gives the name cm-00042 and the shard label "2". The zero
// padding makes the names sort in numeric order.
json ConfigMap(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", fmt::format("cm-{:05d}", i)},
            {"namespace", "default"},
            {"labels", {{"app", "bench"}, {"shard", std::to_string(i % 10)}}}}},
          {"data", {{"key", std::string(200, 'x')}, {"index", std::to_string(i)}}}};
}

// One seeded server for all benchmarks of the binary.
fakekube::Server& SeededServer() {
  // The lambda runs on the first call only, which each caller makes before its timed loop, so
  // seeding is not measured. The server is never deleted and lives until the process ends.
  static fakekube::Server* server = [] {
    auto* s = new fakekube::Server();
    for (int i = 0; i < kObjects; ++i) s->api().Create(ConfigMap(i));
    return s;
  }();
  return *server;
}

void BM_ListFiveThousandObjects(benchmark::State& state) {
  auto& server = SeededServer();
  auto client = *DynamicClient::New(server.RestConfig());
  auto cms = client->Resource(kConfigMaps).Namespace("default");
  context::Context ctx;
  for (auto _ : state) {
    auto list = cms.List(ctx);
    if (!list || (*list)["items"].size() != kObjects) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  // Iterations times objects turns the reported rate into objects per second rather than lists per
  // second.
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ListFiveThousandObjects)->Unit(benchmark::kMillisecond);

void BM_ListFiveThousandObjectsInPages(benchmark::State& state) {
  auto& server = SeededServer();
  auto client = *DynamicClient::New(server.RestConfig());
  auto cms = client->Resource(kConfigMaps).Namespace("default");
  context::Context ctx;
  for (auto _ : state) {
    int n = 0;
    // The comma expression counts the item and then yields true, which keeps the walk going. At
    // 500 a page, 5,000 objects take ten pages.
    auto rv = ListPages(ctx, cms, {}, 500, [&](json&) { return ++n, true; });
    if (!rv || n != kObjects) state.SkipWithError("paged list failed");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ListFiveThousandObjectsInPages)->Unit(benchmark::kMillisecond);

// The history of the seeded server holds 5,000 ADDED events; a watch from the first version
// replays them over HTTP.
void BM_WatchFiveThousandEvents(benchmark::State& state) {
  auto& server = SeededServer();
  auto client = *DynamicClient::New(server.RestConfig());
  auto cms = client->Resource(kConfigMaps).Namespace("default");
  context::Context ctx;
  for (auto _ : state) {
    auto w = cms.Watch(ctx, {.resource_version = "1"});
    // SkipWithError does not leave the loop by itself; the break keeps the failed result from
    // being dereferenced below.
    if (!w) {
      state.SkipWithError("watch failed");
      break;
    }
    // The loop ends by count, because a watch stays open after its last event. Opening and
    // stopping the watch are part of the measured time.
    int n = 0;
    while (n < kObjects && (*w)->Next(ctx)) ++n;
    (*w)->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_WatchFiveThousandEvents)->Unit(benchmark::kMillisecond);

// Measures decoding alone: the whole stream is built in memory before the timed loop, one JSON
// event per line, and no server is involved.
void BM_DecodeFiveThousandEventStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < kObjects; ++i) {
    stream += json{{"type", "MODIFIED"}, {"object", ConfigMap(i)}}.dump() + "\n";
  }
  for (auto _ : state) {
    int n = 0;
    // A new decoder for each iteration means no buffered input carries over from the pass before.
    WatchDecoder decoder([&](WatchEvent e) {
      benchmark::DoNotOptimize(e);
      return ++n, true;
    });
    // Chunks are cut at fixed offsets, not at line ends, so events are split across two Feed calls
    // and the decoder has to join them. The substr call shortens the last chunk to what is left.
    for (size_t off = 0; off < stream.size(); off += 16384) {
      decoder.Feed(std::string_view(stream).substr(off, 16384));
    }
    if (n != kObjects) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_DecodeFiveThousandEventStream)->Unit(benchmark::kMillisecond);

// The peer: kubectl listing the same objects (JSON output, and its default table).
void KubectlGet(benchmark::State& state, const char* output) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) {
    state.SkipWithError("kubectl is not installed");
    return;
  }
  auto& server = SeededServer();
  // The command is built once, but each iteration starts a new kubectl process, so the peer's time
  // includes process start and config loading.
  std::string cmd = fmt::format("kubectl --kubeconfig {} get configmaps {} >/dev/null 2>&1",
                                server.KubeconfigPath(), output);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("kubectl failed");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
void BM_KubectlGetJSON(benchmark::State& state) { KubectlGet(state, "-o json"); }
void BM_KubectlGetTable(benchmark::State& state) { KubectlGet(state, ""); }
// Five fixed iterations replace the library's own choice of count, which bounds the number of
// processes started.
BENCHMARK(BM_KubectlGetJSON)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KubectlGetTable)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vuvedu::kube
