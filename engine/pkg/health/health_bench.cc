// Health of 10,000 live objects of the kinds with built-in checks.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "engine/pkg/health/health.h"

namespace vuvedu::engine::health {
namespace {

// Cycles through six templates, so neighbouring objects differ in kind. For n = 10000, which is 6
// * 1666 + 4, the first four kinds get 1667 objects each, and Job and ConfigMap get 1666. The
// ConfigMap has no built-in check, so its share times the path that ends without a health.
std::vector<nlohmann::json> Objects(size_t n) {
  const char* templates[] = {
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop","generation":3,
          "labels":{"app":"web"},"annotations":{"note":"x"}},
          "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},
          "spec":{"containers":[{"name":"web","image":"nginx:1.25","ports":[{"containerPort":80}]}]}}},
          "status":{"observedGeneration":3,"replicas":3,"updatedReplicas":3,"availableReplicas":3,"readyReplicas":3,
          "conditions":[{"type":"Available","status":"True","reason":"MinimumReplicasAvailable"},
                        {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"shop"},
          "spec":{"restartPolicy":"Always","containers":[{"name":"web","image":"nginx"}]},
          "status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True"},{"type":"Ready","status":"True"}],
          "containerStatuses":[{"name":"web","ready":true,"restartCount":0,"state":{"running":{"startedAt":"2024-01-01T00:00:00Z"}}}]}})",
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},
          "spec":{"type":"ClusterIP","ports":[{"port":80}]},"status":{"loadBalancer":{}}})",
      R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"db","generation":1},
          "spec":{"replicas":3,"updateStrategy":{"type":"RollingUpdate"}},
          "status":{"observedGeneration":1,"readyReplicas":3,"currentReplicas":3,"updatedReplicas":3,
          "currentRevision":"db-1","updateRevision":"db-1"}})",
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"migrate"},
          "status":{"conditions":[{"type":"Complete","status":"True","message":"done"}]}})",
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"},"data":{"a":"b"}})",
  };
  std::vector<nlohmann::json> out;
  out.reserve(n);
  // The 6 must equal the number of templates: a larger value would read past the array, and a
  // smaller one would leave the last templates unused.
  for (size_t i = 0; i < n; ++i) out.push_back(nlohmann::json::parse(templates[i % 6]));
  return out;
}

void BM_BuiltInHealth(benchmark::State& state) {
  // Parsing is done before the timed loop, so the figures cover the health checks alone.
  auto objects = Objects(10000);
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a result nobody reads.
    for (const auto& obj : objects) benchmark::DoNotOptimize(GetResourceHealth(obj, nullptr));
  }
  // One iteration checks the whole vector, so the product makes the reported rate objects per
  // second.
  state.SetItemsProcessed(state.iterations() * objects.size());
}
// The time shown is for one pass over the vector: 5 ms would mean 0.5 microseconds per object.
BENCHMARK(BM_BuiltInHealth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::engine::health
