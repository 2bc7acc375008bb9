// An application set renders its template once per parameter set. These render an application
// template with 50 texts for 1,000 parameter sets, in each mode (one iteration: all 1,000).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "applicationset/utils/render.h"

namespace vuvedu::applicationset::utils {
namespace {

namespace v1alpha1 = application::v1alpha1;
using nlohmann::json;

// 50 texts: metadata (name, namespace, 10 labels, 10 annotations), project, destination (2),
// source (3), 5 value files and 9 Helm parameters (18 texts).
v1alpha1::Application Template(bool go_template) {
  // Both spellings are built on each call and the mode picks one, so the two templates fill the
  // same fields and differ in their marker syntax and functions.
  auto p = [&](const std::string& flat, const std::string& go) { return go_template ? go : flat; };
  v1alpha1::Application app;
  app.metadata.name = p("{{name}}-{{cluster.name}}", "{{ .name }}-{{ .cluster.name | lower }}");
  app.metadata.namespace_ = p("{{env}}", "{{ .env }}");
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    // The number behind the marker makes the ten label texts distinct. Replace caches parsed
    // templates by whole text, so in text-template mode these are ten entries, while the nine
    // equal parameter values below share one.
    app.metadata.labels["label-" + n] = p("{{env}}-" + n, "{{ .env }}-" + n);
    app.metadata.annotations["note-" + n] =
        p("{{cluster.server}}/" + n, "{{ .cluster.server }}/" + n);
  }
  app.spec.project = p("{{project}}", "{{ .project | default \"default\" }}");
  app.spec.destination.server = p("{{cluster.server}}", "{{ .cluster.server }}");
  app.spec.destination.namespace_ = p("{{name}}-{{env}}", "{{ .name }}-{{ .env }}");
  auto& src = app.spec.source.emplace();
  src.repo_url = "https://git.example/org/apps.git";
  src.path = p("apps/{{name}}/overlays/{{env}}", "apps/{{ .name }}/overlays/{{ .env }}");
  src.target_revision = p("{{revision}}", "{{ .revision }}");
  auto& helm = src.helm.emplace();
  for (int i = 0; i < 5; ++i)
    helm.value_files.push_back(p("values-{{env}}-", "values-{{ .env }}-") + std::to_string(i) +
                               ".yaml");
  for (int i = 0; i < 9; ++i) {
    v1alpha1::HelmParameter param;
    param.name = "param" + std::to_string(i);
    param.value = p("{{region}}", "{{ .region | upper }}");
    helm.parameters.push_back(param);
  }
  return app;
}

std::vector<json> ParamSets(bool go_template) {
  std::vector<json> sets;
  for (int i = 0; i < 1000; ++i) {
    // Modulo 20 spreads the sets over 20 clusters: sets 0 and 20 both get Cluster-0 but keep the
    // names app0 and app20. The capital letter gives the template's lower function something to
    // change.
    std::string name = "app" + std::to_string(i), cluster = "Cluster-" + std::to_string(i % 20);
    std::string server = "https://kube-" + std::to_string(i % 20) + ".example:6443";
    // A text template walks .cluster.name through nested objects. Flat mode looks up the trimmed
    // marker text as one top-level key, so there the dot is part of the key.
    if (go_template) {
      sets.push_back({{"name", name},
                      {"cluster", {{"name", cluster}, {"server", server}}},
                      {"env", i % 2 ? "prod" : "dev"},
                      {"region", "eu"},
                      {"project", "team"},
                      {"revision", "main"}});
    } else {
      sets.push_back({{"name", name},
                      {"cluster.name", cluster},
                      {"cluster.server", server},
                      {"env", i % 2 ? "prod" : "dev"},
                      {"region", "eu"},
                      {"project", "team"},
                      {"revision", "main"}});
    }
  }
  return sets;
}

void RenderAll(benchmark::State& state, bool go_template) {
  // The template and the sets are built ahead of the timed loop, so their cost stays out of the
  // result.
  const v1alpha1::Application app = Template(go_template);
  const std::vector<json> sets = ParamSets(go_template);
  Render render;
  for (auto _ : state) {
    for (const auto& params : sets) {
      auto out = render.RenderTemplateParams(&app, nullptr, params, go_template, {});
      if (!out) state.SkipWithError(out.error().message().c_str());
      // Keeps the compiler from dropping a rendering whose result nobody reads.
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts applications rather than iterations: 5 iterations report 5,000 items, so the rate
  // printed is per rendered application.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sets.size()));
}

void BM_RenderTemplateParamsFlat(benchmark::State& state) { RenderAll(state, false); }
// The time is for a whole batch of 1,000, so 1 ms here means 1 microsecond per application.
BENCHMARK(BM_RenderTemplateParamsFlat)->Unit(benchmark::kMillisecond);

void BM_RenderTemplateParamsGoTemplate(benchmark::State& state) { RenderAll(state, true); }
BENCHMARK(BM_RenderTemplateParamsGoTemplate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::applicationset::utils
