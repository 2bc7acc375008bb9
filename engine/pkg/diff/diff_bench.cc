// Cost of the diff per pair: DiffArray over Deployments, Services and ConfigMaps whose live
// objects carry a last-applied annotation and what the cluster fills in (the three-way
// strategic merge path with defaults), and the structured-merge diff per object.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/diff/diff.h"
#include "engine/pkg/diff/structured_merge.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

// The remainder of i modulo 3 picks the kind, so n fixes the mix: 1000 pairs hold 334 Deployments,
// 333 Services and 333 ConfigMaps. The name is spliced between two raw string halves, hence its
// closing quote opens the second one.
json Config(int i) {
  std::string name = "app-" + std::to_string(i);
  switch (i % 3) {
    case 0:
      return json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
        "metadata": {"name": ")" +
                         name + R"(", "labels": {"app": "web"}},
        "spec": {"replicas": 2, "selector": {"matchLabels": {"app": "web"}},
          "template": {"metadata": {"labels": {"app": "web"}}, "spec": {"containers": [
            {"name": "web", "image": "nginx:1.25", "ports": [{"containerPort": 80}],
             "env": [{"name": "A", "value": "1"}, {"name": "B", "value": "2"}],
             "resources": {"limits": {"cpu": "500m", "memory": "256Mi"}}}]}}}})");
    case 1:
      return json::parse(R"({"apiVersion": "v1", "kind": "Service",
        "metadata": {"name": ")" +
                         name + R"("}, "spec": {"selector": {"app": "web"},
        "ports": [{"name": "http", "port": 80}, {"name": "https", "port": 443}]}})");
    default:
      return json::parse(R"({"apiVersion": "v1", "kind": "ConfigMap",
        "metadata": {"name": ")" +
                         name + R"("}, "data": {"a": "1", "b": "two",
        "config.yaml": "key: value\nother: 3\n"}})");
  }
}

// The live object: the config as applied, with its last-applied annotation, server fields,
// defaults and a status; every tenth pair has drifted.
json Live(const json& config, int i) {
  json live = config;
  live["metadata"]["namespace"] = "default";
  live["metadata"]["uid"] = "uid-" + std::to_string(i);
  live["metadata"]["resourceVersion"] = std::to_string(1000 + i);
  live["metadata"]["creationTimestamp"] = "2024-01-02T03:04:05Z";
  // The annotation holds the config's own dump, taken from the argument and not from live, so none
  // of the server fields set above end up in the last-applied object. Indexing the missing
  // annotations key creates the map.
  live["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] =
      config.dump();
  std::string kind = config["kind"];
  if (kind == "Deployment") {
    json& spec = live["spec"];
    spec["revisionHistoryLimit"] = 10;
    spec["progressDeadlineSeconds"] = 600;
    spec["strategy"] = {{"type", "RollingUpdate"},
                        {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}};
    json& pod = spec["template"]["spec"];
    pod["restartPolicy"] = "Always";
    pod["dnsPolicy"] = "ClusterFirst";
    json& c = pod["containers"][0];
    c["imagePullPolicy"] = "IfNotPresent";
    c["ports"][0]["protocol"] = "TCP";
    live["status"] = {{"replicas", 2}, {"readyReplicas", 2}, {"observedGeneration", 1}};
    // Deployments sit at multiples of 3, so this hits i = 0, 30, 60 and so on. Config and
    // last-applied both still say 1.25, which leaves live as the one side that moved.
    if (i % 10 == 0) c["image"] = "nginx:1.24";
  } else if (kind == "Service") {
    live["spec"]["clusterIP"] = "10.0.0." + std::to_string(i % 250);
    live["spec"]["type"] = "ClusterIP";
    for (json& p : live["spec"]["ports"]) {
      p["protocol"] = "TCP";
      // A Service port without a targetPort gets its port number as the default, so 443 yields 443
      // and the pair stays in sync.
      p["targetPort"] = p["port"];
    }
  } else if (i % 10 == 0) {
    // Reached for i = 20, 50, 80 and so on, the multiples of 10 that leave a remainder of 2 modulo
    // 3.
    live["data"]["a"] = "changed";
  }
  return live;
}

void BM_DiffArray(benchmark::State& state) {
  scheme::StaticParser();  // the schema is loaded once, outside the timing
  const int n = static_cast<int>(state.range(0));
  std::vector<std::optional<json>> configs, lives;
  for (int i = 0; i < n; ++i) {
    configs.emplace_back(Config(i));
    lives.emplace_back(Live(*configs.back(), i));
  }
  for (auto _ : state) {
    // Both lists are lvalues, which selects the copying overload: the inputs survive for the next
    // iteration, and the cost of the copies is part of the measured time.
    auto result = DiffArray(configs, lives);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * n);
  // The rate is n * 1e-6 per second of one iteration, and kInvert turns it into microseconds per
  // pair. With n = 1000 and 50 ms an iteration, 0.001 / 0.05 = 0.02 inverts to 50.
  state.counters["us_per_pair"] = benchmark::Counter(
      static_cast<double>(n) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiffArray)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StructuredMergeDiff(benchmark::State& state) {
  // Held as an owning handle for the whole run, because the loop passes on just the raw pointer.
  auto parser = scheme::StaticParser();
  const int n = 300;
  std::vector<json> configs, lives;
  for (int i = 0; i < n; ++i) {
    configs.push_back(Config(i));
    lives.push_back(Live(configs.back(), i));
  }
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      auto result = StructuredMergeDiff(configs[i], lives[i], parser.get(), "vuvedu");
      if (!result) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["us_per_object"] = benchmark::Counter(
      static_cast<double>(n) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StructuredMergeDiff)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::engine::diff
