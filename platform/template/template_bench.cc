// Application sets render one template per parameter set: parsing happens once, execution many
// times. These measure both, on a template of the usual shape.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/template/template.h"

namespace vuvedu::tmpl {
namespace {

// Adjacent literals join into one text without newlines. Params gives no revision, so the default
// call yields "main", and trunc 20 shortens the cluster name, which is 26 characters long.
constexpr char kText[] =
    "{{ .name | normalizeLess }}-{{ .cluster.name | lower | trunc 20 }}"
    "{{ range $k, $v := .labels }},{{ $k }}={{ $v | quote }}{{ end }}"
    "{{ if eq .env \"prod\" }} replicas={{ add .replicas 2 }}{{ else }} replicas=1{{ end }}"
    " {{ default \"main\" .revision }} {{ .path | base }}";

// Odd i gives prod and even i gives dev, so successive sets take both branches of the if: prod
// prints 3 + 2 = 5 replicas, dev prints 1.
nlohmann::json Params(int i) {
  return {{"name", "guestbook-" + std::to_string(i)},
          {"cluster", {{"name", "In-Cluster-Production-East"}, {"server", "https://kube.example"}}},
          {"labels", {{"team", "web"}, {"tier", "frontend"}, {"owner", "ops"}}},
          {"env", i % 2 ? "prod" : "dev"},
          {"replicas", 3},
          {"path", "apps/guestbook/overlays/prod"}};
}

Template Parsed() {
  Template t("base");
  FuncMap extra = {
      {"normalizeLess",
       [](std::span<const nlohmann::json> a) -> errors::Result<nlohmann::json> { return a[0]; }}};
  // Both sets are registered before Parse, which rejects a text that names an unknown function.
  t.Funcs(GenericFunctions()).Funcs(extra);
  if (!t.Parse(kText)) std::abort();
  return t;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parsed());
}
BENCHMARK(BM_Parse);

void BM_Execute(benchmark::State& state) {
  Template t = Parsed();
  std::vector<nlohmann::json> params;
  // Built ahead of the timed loop, so the cost of making the JSON stays out of the result.
  for (int i = 0; i < 64; ++i) params.push_back(Params(i));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.Execute(params[i++ % params.size()]));
}
BENCHMARK(BM_Execute);

// What a renderer that clones its base template per rendering pays.
void BM_CloneParseExecute(benchmark::State& state) {
  Template base("base");
  base.Funcs(GenericFunctions());
  auto params = Params(1);
  for (auto _ : state) {
    // Copies the unparsed base on each pass: its functions carry over, and no body from an earlier
    // pass does.
    Template t = base;
    if (!t.Parse("{{ .name }}-{{ .cluster.name | lower }}")) std::abort();
    benchmark::DoNotOptimize(t.Execute(params));
  }
}
BENCHMARK(BM_CloneParseExecute);

}  // namespace
}  // namespace vuvedu::tmpl
