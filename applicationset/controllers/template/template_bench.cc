// GenerateApplications of 10,000 applications from one List, each rendered and then changed by
// a template patch (labels, annotations and an automated sync policy); one iteration is the
// whole run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "applicationset/controllers/template/template.h"
#include "applicationset/generators/registry.h"

namespace vuvedu::applicationset::template_ {
namespace {

using nlohmann::json;

// Element i carries cluster number i % 20, so any n of 20 or more shares 20 clusters, and odd i is
// "prod". Element 41 is app-41 on c1 in prod, and its application is named "app-41-c1".
v1alpha1::ApplicationSet Set(int n) {
  v1alpha1::ApplicationSet set;
  set.metadata.name = "bench";
  set.metadata.namespace_ = "vorncd";
  // The texts below use Go template syntax, with nested paths such as ".cluster.name" into the
  // element's object.
  set.spec.go_template = true;
  auto& list = set.spec.generators.emplace_back().list.emplace();
  for (int i = 0; i < n; ++i) {
    list.elements.push_back(codec::WriteJSONText(
        json{{"name", "app-" + std::to_string(i)},
             {"cluster",
              {{"name", "c" + std::to_string(i % 20)},
               {"server", "https://kube-" + std::to_string(i % 20) + ":6443"}}},
             {"env", i % 2 ? "prod" : "dev"}}));
  }
  auto& tmpl = set.spec.template_;
  tmpl.metadata.name = "{{ .name }}-{{ .cluster.name }}";
  tmpl.metadata.labels = {{"env", "{{ .env }}"}};
  tmpl.spec.project = "default";
  tmpl.spec.source = v1alpha1::ApplicationSource{.repo_url = "https://git.example/apps.git",
                                                 .path = "apps/{{ .name }}",
                                                 .target_revision = "main"};
  tmpl.spec.destination.server = "{{ .cluster.server }}";
  tmpl.spec.destination.namespace_ = "{{ .name }}";
  // The patch has placeholders of its own, so every application costs a second render and a merge
  // besides the template itself.
  set.spec.template_patch = R"(
metadata:
  labels:
    cluster: '{{ .cluster.name }}'
  annotations:
    owner: team-{{ .env }}
spec:
  syncPolicy:
    automated:
      prune: true
      selfHeal: true
    syncOptions:
    - CreateNamespace=true)";
  return set;
}

void BM_GenerateApplications10kWithPatch(benchmark::State& state) {
  const auto set = Set(10000);
  const auto registry = generators::GetGenerators({});
  const utils::Render render;
  log::Logger quiet;
  // At error level the info and debug lines are not built, so the timing leaves them out.
  quiet.SetLevel(log::Level::kError);
  for (auto _ : state) {
    auto out = GenerateApplications(log::Entry(&quiet), set, registry, render, nullptr);
    // The status is true on success, so the message below is chosen by it: a good status here can
    // only mean a wrong count.
    if (!out.error || out.applications.size() != 10000) {
      state.SkipWithError(out.error ? "not 10,000 applications"
                                    : out.error.error().message().c_str());
      break;
    }
    // Keeps the compiler from removing the work because nothing reads the applications.
    benchmark::DoNotOptimize(out.applications.data());
  }
}
// The count is fixed at 3, so a run makes 30,000 applications; the set and registry are built
// once, outside the timed loop.
BENCHMARK(BM_GenerateApplications10kWithPatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vuvedu::applicationset::template_
