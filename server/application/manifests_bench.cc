// Masking the manifests the repository server rendered, as GetManifests does before it answers:
// 5,000 manifests, one in five of them a core Secret (with a few data keys and a sensitive
// annotation), the others Deployments and ConfigMaps; and 5,000 Secrets.
//
//   build/release/server/application/server_application_bench --benchmark_filter=Mask
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "server/application/internal.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;

// Has four data keys, key-0 to key-3, and two annotations, of which just example.com/token is in
// the set that Mask treats as sensitive. Each one therefore takes the full path: parse, mask and
// serialize again.
std::string Secret(int i) {
  json data = json::object();
  for (int k = 0; k < 4; ++k) data["key-" + std::to_string(k)] = "dmFsdWUtdmFsdWUtdmFsdWUK";
  return json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata",
               {{"name", "secret-" + std::to_string(i)},
                {"namespace", "shop"},
                {"labels", {{"app.kubernetes.io/instance", "shop"}}},
                {"annotations", {{"example.com/token", "hidden"}, {"owner", "team"}}}}},
              {"type", "Opaque"},
              {"data", std::move(data)}}
      .dump();
}

// Dropped by the kind check once parsed, so it adds the cost of parsing a nested object and
// nothing more.
std::string Deployment(int i) {
  const std::string name = "web-" + std::to_string(i);
  return json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata",
               {{"name", name},
                {"namespace", "shop"},
                {"labels", {{"app.kubernetes.io/instance", "shop"}}}}},
              {"spec",
               {{"replicas", 2},
                {"selector", {{"matchLabels", {{"app", name}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"app", name}}}}},
                  {"spec",
                   {{"containers",
                     {{{"name", "web"},
                       {"image", "registry.example.com/web:1.2.3"},
                       {"ports", {{{"containerPort", 8080}}}},
                       {"env", {{{"name", "MODE"}, {"value", "production"}}}}}}}}}}}}}}
      .dump();
}

// Shares apiVersion v1 with the Secrets, so the kind alone keeps it from being masked.
std::string ConfigMap(int i) {
  return json{{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "config-" + std::to_string(i)}, {"namespace", "shop"}}},
              {"data", {{"settings.yaml", "color: blue\nsize: 3\n"}, {"mode", "production"}}}}
      .dump();
}

// The kinds are interleaved in a fixed pattern, so each run gets the same input.
std::vector<std::string> Mixed(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Remainder 0 gives a Secret, 1 and 2 a Deployment, 3 and 4 a ConfigMap. For i = 7 the
    // remainder is 2, a Deployment. 5,000 manifests make 1,000 Secrets and 2,000 of each other
    // kind.
    out.push_back(i % 5 == 0 ? Secret(i) : i % 5 < 3 ? Deployment(i) : ConfigMap(i));
  }
  return out;
}

void Mask(benchmark::State& state, const std::vector<std::string>& rendered) {
  const std::set<std::string> sensitive = {"example.com/token"};
  for (auto _ : state) {
    state.PauseTiming();
    // Masking rewrites the list in place, so every iteration needs a fresh copy, or later ones
    // would work on masked text. The copy is made while the timer is paused.
    std::vector<std::string> manifests = rendered;
    state.ResumeTiming();
    auto masked = HideManifestSecrets(manifests, sensitive);
    // Reports the run as failed, so that the time of an aborted pass is not taken for a result.
    if (!masked) state.SkipWithError(masked.error().message().c_str());
    benchmark::DoNotOptimize(manifests.data());
  }
  // Counts manifests rather than passes, which makes the reported rate manifests per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rendered.size()));
}

// The input is built before Mask enters its loop and is not timed.
void BM_Mask5000MixedManifests(benchmark::State& state) { Mask(state, Mixed(5000)); }
BENCHMARK(BM_Mask5000MixedManifests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mask5000Secrets(benchmark::State& state) {
  std::vector<std::string> secrets;
  // The worst case for the masking, since no entry is skipped.
  for (int i = 0; i < 5000; ++i) secrets.push_back(Secret(i));
  Mask(state, secrets);
}
BENCHMARK(BM_Mask5000Secrets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::server::application
