// Health of 10,000 live objects with a Lua override for one kind.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "engine/pkg/health/health.h"
#include "util/lua/lua.h"

namespace vuvedu::lua {
namespace {

// The status is that of a finished rollout: observedGeneration equals generation 3, and the
// replica counts agree. The Available condition is True, which is what the script below needs to
// answer Healthy.
const char* kDeployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop","generation":3,"labels":{"app":"web","tier":"front"},
      "annotations":{"deployment.kubernetes.io/revision":"4"}},
    "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},"strategy":{"type":"RollingUpdate"},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"nginx:1.25",
        "ports":[{"containerPort":80,"protocol":"TCP"}],"resources":{"limits":{"cpu":"500m","memory":"128Mi"}}}]}}},
    "status":{"observedGeneration":3,"replicas":3,"updatedReplicas":3,"availableReplicas":3,"readyReplicas":3,
      "conditions":[{"type":"Available","status":"True","reason":"MinimumReplicasAvailable","message":"ok"},
                    {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable","message":"ok"}]}})";

// The script starts from Progressing and has no early exit, so it looks at both conditions.
// Available with status True switches the result to Healthy with the message "ok". The nil checks
// let an object without status or conditions keep the starting value, where indexing nil would
// raise an error.
const char* kScript = R"(
local hs = {status = "Progressing", message = "Waiting for rollout"}
if obj.status ~= nil and obj.status.conditions ~= nil then
  for _, c in ipairs(obj.status.conditions) do
    if c.type == "Available" and c.status == "True" then
      hs.status = "Healthy"
      hs.message = c.message
    end
  end
end
return hs
)";

// The key is group and kind without the version, so apps/v1 objects are found under
// "apps/Deployment".
std::map<std::string, v1alpha1::ResourceOverride> Overrides() {
  v1alpha1::ResourceOverride o;
  o.health_lua = kScript;
  return {{"apps/Deployment", o}};
}

// Every object is of the overridden kind: each assessment runs the script.
void BM_LuaOverrideHealth(benchmark::State& state) {
  // Parsing once and copying, before the loop over state, keeps setup out of the measured time.
  std::vector<nlohmann::json> objects(10000, nlohmann::json::parse(kDeployment));
  ResourceHealthOverrides overrides(Overrides());
  for (auto _ : state) {
    for (const auto& obj : objects) {
      auto result = engine::health::GetResourceHealth(obj, &overrides);
      // A status other than Healthy marks the benchmark as failed, so a broken script or lookup
      // cannot pass as a fast result.
      if (!result.health || result.health->status != "Healthy") state.SkipWithError("wrong health");
    }
  }
  // Items are objects, not passes: one iteration counts as 10,000, which makes the reported rate
  // objects per second.
  state.SetItemsProcessed(state.iterations() * objects.size());
}
BENCHMARK(BM_LuaOverrideHealth)->Unit(benchmark::kMillisecond);

// A mix in which only the Deployments have a script; the others go through the script lookup
// (configured, wildcard and built-in) and then the built-in checks.
void BM_MixedWithOneOverride(benchmark::State& state) {
  std::vector<nlohmann::json> objects;
  objects.reserve(10000);
  auto deployment = nlohmann::json::parse(kDeployment);
  auto service = nlohmann::json::parse(
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web"},"spec":{"type":"ClusterIP"}})");
  auto config_map = nlohmann::json::parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"data":{"a":"b"}})");
  for (int i = 0; i < 10000; ++i) {
    // Kinds alternate by index: 0 is a Deployment, 1 a Service, 2 a ConfigMap, 3 a Deployment
    // again. That gives 3,334 Deployments and 3,333 of each other kind.
    objects.push_back(i % 3 == 0 ? deployment : i % 3 == 1 ? service : config_map);
  }
  ResourceHealthOverrides overrides(Overrides());
  for (auto _ : state) {
    for (const auto& obj : objects) {
      // The result is not checked here, because a ConfigMap has no health to compare.
      // DoNotOptimize keeps the compiler from dropping the unused value.
      benchmark::DoNotOptimize(engine::health::GetResourceHealth(obj, &overrides));
    }
  }
  state.SetItemsProcessed(state.iterations() * objects.size());
}
BENCHMARK(BM_MixedWithOneOverride)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::lua
