// The cluster cache on synthetic clusters of the fake API server: a full sync of 100,000 objects
// over 200 kinds with the cache's memory, a watch flood in direct and batch mode with the
// longest wait for the lock, hierarchy walks, managed objects and the claim inference.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::cache {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

json Obj(const std::string& api, const std::string& kind, const std::string& name,
         const json& owner = nullptr, const std::string& ns = "bench") {
  json o = {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!owner.is_null())
    o["metadata"]["ownerReferences"] = json::array({{{"apiVersion", owner["apiVersion"]},
                                                     {"kind", owner["kind"]},
                                                     {"name", owner["metadata"]["name"]},
                                                     {"uid", owner["metadata"]["uid"]}}});
  return o;
}

json StatefulSet(const std::string& name, const std::string& ns) {
  json o = Obj("apps/v1", "StatefulSet", name, nullptr, ns);
  o["spec"] = {{"volumeClaimTemplates", {{{"metadata", {{"name", "data"}}}}}}};
  return o;
}

// Bytes of the heap in use.
size_t HeapInUse() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

log::Logger& Quiet() {
  static log::Logger logger;
  static std::ostringstream sink;
  logger.SetOutput(&sink);
  logger.SetLevel(log::Level::kError);
  return logger;
}

std::vector<UpdateSettingsFunc> Options(std::vector<UpdateSettingsFunc> more = {}) {
  more.push_back(SetLogr(log::NewServiceLoggerAdapter(Quiet())));
  return more;
}

// `apps` Deployments, each with one ReplicaSet and pods, up to about `total` objects in one
// namespace.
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
  server.api().Compact();
  return roots;
}

// About `total` objects over 50 namespaces: half in built-in kinds (applications of a
// Deployment, a ReplicaSet, 4 Pods, a Service, its Endpoints and 2 ConfigMaps; every tenth
// also a StatefulSet with 3 claims), half in `custom` custom kinds.
void SeedCluster(fakekube::Server& server, int total, int custom) {
  for (int k = 0; k < custom; ++k) {
    auto plural = "widget" + std::to_string(k) + "s";
    server.api().Create(
        json{{"apiVersion", "apiextensions.k8s.io/v1"},
             {"kind", "CustomResourceDefinition"},
             {"metadata", {{"name", plural + ".bench.example.com"}}},
             {"spec",
              {{"group", "bench.example.com"},
               {"scope", "Namespaced"},
               {"names",
                {{"kind", "Widget" + std::to_string(k)},
                 {"plural", plural},
                 {"singular", "widget" + std::to_string(k)}}},
               {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true}}}}}}});
  }
  int made = 0;
  for (int a = 0; made < total / 2; ++a) {
    auto ns = "ns" + std::to_string(a % 50);
    auto name = "app" + std::to_string(a);
    auto d = server.api().Create(Obj("apps/v1", "Deployment", name, nullptr, ns));
    auto rs = server.api().Create(Obj("apps/v1", "ReplicaSet", name + "-rs", d, ns));
    for (int p = 0; p < 4; ++p)
      server.api().Create(Obj("v1", "Pod", name + "-p" + std::to_string(p), rs, ns));
    server.api().Create(Obj("v1", "Service", name, nullptr, ns));
    server.api().Create(Obj("v1", "Endpoints", name, nullptr, ns));
    server.api().Create(Obj("v1", "ConfigMap", name + "-a", nullptr, ns));
    server.api().Create(Obj("v1", "ConfigMap", name + "-b", nullptr, ns));
    made += 10;
    if (a % 10 == 0) {
      server.api().Create(StatefulSet(name + "-db", ns));
      for (int c = 0; c < 3; ++c)
        server.api().Create(Obj("v1", "PersistentVolumeClaim",
                                "data-" + name + "-db-" + std::to_string(c), nullptr, ns));
      made += 4;
    }
  }
  for (int i = 0; made < total; ++i, ++made) {
    int k = i % custom;
    server.api().Create(Obj("bench.example.com/v1", "Widget" + std::to_string(k),
                            "w" + std::to_string(i), nullptr, "ns" + std::to_string(i % 50)));
  }
  server.api().Compact();
}

// Full sync of the synthetic cluster with nothing kept for the caller: the time, the heap the
// cache keeps per resource and the peak heap growth while syncing. `list_before_ms` and
// `list_after_ms` are the times the same lists take without a cache, the fake's serving bound.
void BM_FullSyncCluster(benchmark::State& state) {
  fakekube::Server server;
  SeedCluster(server, static_cast<int>(state.range(0)), 190);
  // The same lists without a cache, 50 at a time as the cache's semaphore allows.
  auto client = server.Client();
  std::vector<vuvedu::kube::GroupVersionResource> gvrs;
  std::set<std::string> seen;
  auto apis = kubectl::KubectlCmd(log::NewServiceLoggerAdapter(Quiet()), tracing::Nop())
                  .GetAPIResources(server.RestConfig(), true, kubectl::NoopFilter());
  if (!apis) state.SkipWithError(apis.error().message().c_str());
  for (const auto& api : apis.value_or(std::vector<kubectl::APIResourceInfo>{}))
    if (api.meta.SupportsVerb("list") && seen.insert(api.group_kind.String()).second)
      gvrs.push_back(api.group_version_resource);
  auto listAll = [&] {
    std::atomic<size_t> nextKind = 0;
    std::vector<std::thread> listers;
    auto listStart = Clock::now();
    for (int w = 0; w < 50; ++w)
      listers.emplace_back([&] {
        for (size_t i; (i = nextKind++) < gvrs.size();) {
          std::string token;
          do {
            auto page = client->Resource(gvrs[i]).List(context::Context(),
                                                       {.limit = 500, .continue_token = token});
            if (!page) break;
            token = (*page)["metadata"].value("continue", "");
          } while (!token.empty());
        }
      });
    for (auto& t : listers) t.join();
    return Ms(Clock::now() - listStart);
  };
  for (auto _ : state) {
    // Before the sync, on the heap as the sync finds it; after it, on a heap already grown.
    state.counters["list_before_ms"] = listAll();
    malloc_trim(0);
    size_t before = HeapInUse();
    std::atomic<bool> syncing = true;
    std::atomic<size_t> peak = before;
    std::thread sampler([&] {
      while (syncing) {
        peak = std::max(peak.load(), HeapInUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // mallinfo2 locks the arenas
      }
    });
    auto cache = NewClusterCache(server.RestConfig(), Options());
    auto start = Clock::now();
    if (auto st = cache->EnsureSynced(); !st) state.SkipWithError(st.error().message().c_str());
    auto synced = Clock::now();
    syncing = false;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // watches open
    malloc_trim(0);
    auto info = cache->GetClusterInfo();
    double kept = static_cast<double>(HeapInUse()) - static_cast<double>(before);
    state.counters["list_after_ms"] = listAll();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["sync_ms"] = Ms(synced - start);
    state.counters["resources"] = info.resources_count;
    state.counters["kinds"] = info.apis_count;
    state.counters["cache_B_per_res"] = kept / info.resources_count;
    state.counters["peak_growth_MiB"] =
        (static_cast<double>(peak.load()) - static_cast<double>(before)) / (1 << 20);
    state.counters["maxrss_MiB"] = usage.ru_maxrss / 1024.0;
  }
}
BENCHMARK(BM_FullSyncCluster)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullSyncAndHierarchy(benchmark::State& state) {
  fakekube::Server server;
  auto roots = Seed(server, 1000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cache = NewClusterCache(server.RestConfig(), Options());
    auto start = Clock::now();
    if (auto st = cache->EnsureSynced(); !st) state.SkipWithError(st.error().message().c_str());
    auto synced = Clock::now();
    int visited = 0;
    cache->IterateHierarchyV2(roots, [&](const Resource&, const NamespaceResources&) {
      ++visited;
      return true;
    });
    auto walked = Clock::now();
    state.counters["sync_ms"] = Ms(synced - start);
    state.counters["hierarchy_ms"] = Ms(walked - synced);
    state.counters["visited"] = visited;
  }
}
BENCHMARK(BM_FullSyncAndHierarchy)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 created objects reach the cache through its watch. `max_lock_wait_ms` is the longest
// a reader waited for the lock meanwhile (the longest hold of the write lock, plus scheduling);
// in batch mode `max_batch_ms` is the longest batch.
void BM_WatchFlood(benchmark::State& state) {
  bool batch = state.range(0) != 0;
  fakekube::Server server;
  auto cache = NewClusterCache(server.RestConfig(), Options({SetBatchEventsProcessing(batch)}));
  std::atomic<int64_t> maxBatch = 0;
  cache->OnProcessEventsHandler([&](std::chrono::nanoseconds d, int) {
    if (d.count() > maxBatch) maxBatch = d.count();
  });
  if (auto st = cache->EnsureSynced(); !st) state.SkipWithError(st.error().message().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // watches open
  constexpr int kEvents = 10000;
  for (auto _ : state) {
    std::atomic<bool> flooding = true;
    Clock::duration maxWait{};
    std::thread probe([&] {
      while (flooding) {
        auto t = Clock::now();
        cache->FindResources("no-such-namespace");
        maxWait = std::max(maxWait, Clock::now() - t);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i)
      server.api().Create(Obj("v1", "ConfigMap", "cm" + std::to_string(i)));
    auto created = Clock::now();
    while (cache->FindResources("bench").size() < kEvents)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto done = Clock::now();
    flooding = false;
    probe.join();
    state.counters["events_per_s"] = kEvents / std::chrono::duration<double>(done - start).count();
    state.counters["creates_per_s"] =
        kEvents / std::chrono::duration<double>(created - start).count();
    state.counters["max_lock_wait_ms"] = Ms(maxWait);
    if (batch) state.counters["max_batch_ms"] = maxBatch / 1e6;
  }
}
BENCHMARK(BM_WatchFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// An application of 1,000 ConfigMaps, all kept whole by the cache, asked for by its targets.
void BM_GetManagedLiveObjs(benchmark::State& state) {
  fakekube::Server server;
  std::vector<json> targets;
  for (int i = 0; i < 1000; ++i) {
    auto o = Obj("v1", "ConfigMap", "cm" + std::to_string(i));
    o["metadata"]["labels"] = {{"app", "a"}};
    o["data"] = {{"key", "value"}};
    server.api().Create(o);
    targets.push_back(o);
  }
  for (int i = 0; i < 4000; ++i) server.api().Create(Obj("v1", "Secret", "s" + std::to_string(i)));
  auto cache = NewClusterCache(server.RestConfig(),
                               Options({SetPopulateResourceInfoHandler([](const json& o, bool) {
                                 auto labels = o["metadata"].value("labels", json::object());
                                 return PopulatedInfo{{}, labels.value("app", "") == "a"};
                               })}));
  if (auto st = cache->EnsureSynced(); !st) state.SkipWithError(st.error().message().c_str());
  size_t found = 0;
  for (auto _ : state) {
    auto out = cache->GetManagedLiveObjs(targets, [](const Resource& r) {
      return r.resource && (*r.resource)["metadata"].contains("labels");
    });
    if (!out) state.SkipWithError("failed");
    found = out->size();
  }
  state.counters["objects"] = found;
}
BENCHMARK(BM_GetManagedLiveObjs)->Unit(benchmark::kMillisecond);

// Sync of one namespace of n objects, a tenth of them StatefulSets and three tenths their
// claims: linear when the time per object stays the same at twice the size.
void BM_ClaimInference(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  fakekube::Server server;
  for (int u = 0; u < n / 10; ++u) {
    auto name = "db" + std::to_string(u);
    server.api().Create(StatefulSet(name, "bench"));
    for (int c = 0; c < 3; ++c)
      server.api().Create(
          Obj("v1", "PersistentVolumeClaim", "data-" + name + "-" + std::to_string(c)));
    for (int p = 0; p < 6; ++p)
      server.api().Create(Obj("v1", "ConfigMap", name + "-cm" + std::to_string(p)));
  }
  server.api().Compact();
  for (auto _ : state) {
    auto cache = NewClusterCache(server.RestConfig(), Options());
    auto start = Clock::now();
    if (auto st = cache->EnsureSynced(); !st) state.SkipWithError(st.error().message().c_str());
    auto synced = Clock::now();
    auto linked = cache->FindResources("bench", {[](const Resource& r) {
                                         return r.ref.kind == "PersistentVolumeClaim" &&
                                                !r.owner_refs.empty();
                                       }});
    state.counters["sync_ms"] = Ms(synced - start);
    state.counters["us_per_object"] = Ms(synced - start) * 1000 / n;
    state.counters["linked_claims"] = linked.size();
  }
}
BENCHMARK(BM_ClaimInference)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::engine::cache
