#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "controller/sharding/consistent.h"
#include "controller/sharding/sharding.h"
#include "util/log/log.h"

namespace vuvedu::controller::sharding {
namespace {

struct Fleet {
  std::vector<v1alpha1::Cluster> clusters;
  std::vector<v1alpha1::Application> apps;
};

// `clusters` clusters with five applications each.
Fleet MakeFleet(int clusters) {
  log::SetLevel(log::Level::kWarn);  // first assignments are logged at info level
  Fleet f;
  for (int i = 0; i < clusters; ++i) {
    v1alpha1::Cluster c;
    c.id = fmt::format("cluster-secret-{:04}", i);
    c.server = fmt::format("https://cluster-{}.example.com:6443", i);
    c.name = fmt::format("cluster-{}", i);
    f.clusters.push_back(c);
    for (int j = 0; j < 5; ++j) {
      v1alpha1::Application a;
      a.metadata.namespace_ = "team-" + std::to_string(j);
      a.metadata.name = fmt::format("app-{}", i);
      a.spec.destination.server = c.server;
      f.apps.push_back(a);
    }
  }
  return f;
}

// One recomputation of 1,000 clusters over 10 replicas: the ring and the assignment are built
// once and every cluster is answered from them.
void BM_ConsistentHashingInit(benchmark::State& state) {
  Fleet fleet = MakeFleet(static_cast<int>(state.range(0)));
  ClusterSharding cache(0, 10, "consistent-hashing");
  for (auto _ : state) cache.Init(fleet.clusters, fleet.apps);
  state.SetLabel(fmt::format("{} clusters, {} apps", fleet.clusters.size(), fleet.apps.size()));
}
BENCHMARK(BM_ConsistentHashingInit)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same distribution asked per cluster without an inputs version, which rebuilds the ring
// and the assignment for every cluster (for comparison; 100 clusters).
void BM_ConsistentHashingPerClusterRebuild(benchmark::State& state) {
  Fleet fleet = MakeFleet(static_cast<int>(state.range(0)));
  std::vector<const v1alpha1::Cluster*> clusters;
  std::vector<ShardingApp> kept;
  for (const auto& a : fleet.apps) kept.push_back(ShardingApp::Of(a));
  std::vector<const ShardingApp*> apps;
  for (const auto& c : fleet.clusters) clusters.push_back(&c);
  for (const auto& a : kept) apps.push_back(&a);
  auto fn = ConsistentHashingWithBoundedLoadsDistributionFunction([&] { return clusters; },
                                                                  [&] { return apps; }, 10);
  for (auto _ : state) {
    for (const auto* c : clusters) benchmark::DoNotOptimize(fn(c));
  }
}
BENCHMARK(BM_ConsistentHashingPerClusterRebuild)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_RoundRobinInit(benchmark::State& state) {
  Fleet fleet = MakeFleet(static_cast<int>(state.range(0)));
  ClusterSharding cache(0, 10, "round-robin");
  for (auto _ : state) cache.Init(fleet.clusters, fleet.apps);
}
BENCHMARK(BM_RoundRobinInit)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::controller::sharding

namespace vuvedu::controller::sharding {
namespace {

// The ring alone: ten hosts of 1,000 points each.
void BM_RingOfTenHosts(benchmark::State& state) {
  for (auto _ : state) {
    Consistent ring;
    for (int shard = 0; shard < 10; ++shard) ring.Add(std::to_string(shard));
    benchmark::DoNotOptimize(ring);
  }
}
BENCHMARK(BM_RingOfTenHosts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::controller::sharding
