// Full sync, a watch flood and hierarchy walks on a synthetic namespace of the fake API server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/pkg/cache/cluster.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::cache {
namespace {

using nlohmann::json;

json Obj(const std::string& api, const std::string& kind, const std::string& name,
         const json& owner = nullptr) {
  json o = {
      {"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", "bench"}}}};
  if (!owner.is_null())
    o["metadata"]["ownerReferences"] = json::array({{{"apiVersion", owner["apiVersion"]},
                                                     {"kind", owner["kind"]},
                                                     {"name", owner["metadata"]["name"]},
                                                     {"uid", owner["metadata"]["uid"]}}});
  return o;
}

// `apps` Deployments, each with one ReplicaSet and pods, plus claims of StatefulSets, up to
// about `total` objects in one namespace.
std::vector<ResourceKey> Seed(fakekube::Server& server, int apps, int total) {
  std::vector<ResourceKey> roots;
  int per = total / apps;
  for (int a = 0; a < apps; ++a) {
    auto name = "app" + std::to_string(a);
    auto d = server.api().Create(Obj("apps/v1", "Deployment", name));
    roots.push_back(kube::NewResourceKey("apps", "Deployment", "bench", name));
    auto rs = server.api().Create(Obj("apps/v1", "ReplicaSet", name + "-rs", d));
    for (int p = 0; p < per - 2; ++p)
      server.api().Create(Obj("v1", "Pod", name + "-p" + std::to_string(p), rs));
  }
  return roots;
}

log::Logger& Quiet() {
  static log::Logger logger;
  static std::ostringstream sink;
  logger.SetOutput(&sink);
  logger.SetLevel(log::Level::kError);
  return logger;
}

void BM_FullSyncAndHierarchy(benchmark::State& state) {
  fakekube::Server server;
  auto roots = Seed(server, 1000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cache =
        NewClusterCache(server.RestConfig(), {SetLogr(log::NewServiceLoggerAdapter(Quiet()))});
    auto start = std::chrono::steady_clock::now();
    if (!cache->EnsureSynced()) state.SkipWithError("sync failed");
    auto synced = std::chrono::steady_clock::now();
    int visited = 0;
    cache->IterateHierarchyV2(roots, [&](const Resource&, const NamespaceResources&) {
      ++visited;
      return true;
    });
    auto walked = std::chrono::steady_clock::now();
    state.counters["sync_ms"] = std::chrono::duration<double, std::milli>(synced - start).count();
    state.counters["hierarchy_ms"] =
        std::chrono::duration<double, std::milli>(walked - synced).count();
    state.counters["visited"] = visited;
  }
}
BENCHMARK(BM_FullSyncAndHierarchy)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WatchFlood(benchmark::State& state) {
  bool batch = state.range(0) != 0;
  fakekube::Server server;
  auto cache = NewClusterCache(server.RestConfig(), {SetLogr(log::NewServiceLoggerAdapter(Quiet())),
                                                     SetBatchEventsProcessing(batch)});
  if (!cache->EnsureSynced()) state.SkipWithError("sync failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // watches open
  constexpr int kEvents = 10000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i)
      server.api().Create(Obj("v1", "ConfigMap", "cm" + std::to_string(i)));
    while (cache->FindResources("bench").size() < kEvents)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["events_per_s"] = kEvents / s;
  }
}
BENCHMARK(BM_WatchFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::engine::cache
