// Rendering a Helm chart of 500 templates with 1,000 parameters. Measured: the whole Helm
// source (HelmTemplate), helm alone on the same command line, and our own work apart from helm
// (value-file resolution, parameter cleaning, splitting helm's output into objects, compact
// JSON of every object).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kube.h"
#include "reposerver/repository/helm.h"
#include "util/exec/exec.h"

namespace vuvedu::reposerver::repository {
namespace {

// Large enough that helm's template and parameter handling dominates over process start, and
// paired so that two keys per template use up the 1,000 parameters.
constexpr int kTemplates = 500;
constexpr int kParameters = 1000;

// Shared state of the three benchmarks. The constructor writes the chart, looks for helm and
// renders once; `args` and `output` stay empty when helm is not found or that first render fails,
// which the benchmarks check before they start.
struct Chart {
  std::string root;
  std::string app;
  repoapi::ManifestRequest request;
  std::string output;             // helm's output, captured once
  std::vector<std::string> args;  // helm's arguments
  bool helm_found = false;

  Chart() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    app = root + "/app";
    std::filesystem::create_directories(app + "/templates");
    std::ofstream(app + "/Chart.yaml") << "apiVersion: v2\nname: big\nversion: 1.0.0\n";
    std::ofstream values(app + "/values.yaml");
    values << "p:\n";
    for (int i = 0; i < kParameters; ++i) values << "  k" << i << ": v\n";
    // The stream would otherwise stay open until the constructor ends, and the render further down
    // could read a file whose last part is still buffered.
    values.close();
    for (int t = 0; t < kTemplates; ++t) {
      std::ofstream out(app + "/templates/cm" + std::to_string(t) + ".yaml");
      out << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" << t
          << "\n  labels:\n    release: {{ .Release.Name }}\ndata:\n";
      for (int k = 0; k < 2; ++k) {
        // Template t reads keys 2t and 2t+1: template 0 uses k0 and k1, template 499 uses k998 and
        // k999. The modulo keeps the index within values.yaml if the two constants change.
        const int p = (t * 2 + k) % kParameters;
        out << "  k" << p << ": {{ .Values.p.k" << p << " | quote }}\n";
      }
    }
    v1alpha1::ApplicationSourceHelm helm;
    for (int i = 0; i < kParameters; ++i) {
      // A bare comma separates assignments in helm's --set, so these values give the parameter
      // cleaning real work.
      helm.parameters.push_back(
          {.name = "p.k" + std::to_string(i), .value = "a,b" + std::to_string(i)});
    }
    helm.value_files = {"values.yaml"};
    request.app_name = "bench";
    request.namespace_ = "default";
    request.application_source = v1alpha1::ApplicationSource{.helm = std::move(helm)};
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    const char* home = std::getenv("HOME");
    const std::string cached =
        std::string(home != nullptr ? home : "/root") + "/.cache/vuvedu-tools/helm-3.17";
    // The cached folder goes in front of PATH so that its helm wins; without it, whatever helm
    // PATH already offers is measured.
    if (std::filesystem::exists(cached + "/helm")) {
      ::setenv("PATH", (cached + ":" + dirs).c_str(), 1);
    }
    auto version = exec::Run(exec::Cmd{.program = "helm", .args = {"version", "--short"}});
    helm_found = version.has_value();
    if (helm_found) {
      auto rendered = HelmTemplate(app, root, {}, request, false, nullptr);
      if (rendered) {
        // "helm template . ..." as the runner would quote it; the values hold no blanks.
        std::string command = rendered->command;
        // Skips the program name: in "helm template ." the first blank is at 4, so the first
        // argument starts at 5.
        std::size_t start = command.find(' ') + 1;
        while (start < command.size()) {
          std::size_t blank = command.find(' ', start);
          args.push_back(command.substr(start, blank - start));
          // The last word has no blank after it. Leaving here matters, because npos + 1 wraps to 0
          // and would start over at the program name.
          if (blank == std::string::npos) break;
          start = blank + 1;
        }
        // Captured here, outside the timed loops, so that BM_OwnWork can split real output without
        // starting helm.
        output = *exec::RunCommandExt(exec::Cmd{.program = "helm", .args = args, .dir = app}, {});
      }
    }
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process.
  ~Chart() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Built by the first benchmark that asks, before its timed loop begins, and removed at process
// exit.
Chart& TheChart() {
  static Chart chart;
  return chart;
}

void BM_HelmTemplateWhole(benchmark::State& state) {
  Chart& chart = TheChart();
  if (!chart.helm_found || chart.args.empty()) return state.SkipWithError("helm not found");
  for (auto _ : state) {
    auto rendered = HelmTemplate(chart.app, chart.root, {}, chart.request, false, nullptr);
    if (!rendered) return state.SkipWithError(rendered.error().message().c_str());
    benchmark::DoNotOptimize(rendered->objects.size());
  }
}
// One iteration starts a process and is slow, so at least three seconds are measured to get a
// steadier mean.
BENCHMARK(BM_HelmTemplateWhole)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_HelmAlone(benchmark::State& state) {
  Chart& chart = TheChart();
  if (!chart.helm_found || chart.args.empty()) return state.SkipWithError("helm not found");
  for (auto _ : state) {
    // Runs in the chart folder because the captured arguments name the chart as ".".
    auto out =
        exec::RunCommandExt(exec::Cmd{.program = "helm", .args = chart.args, .dir = chart.app}, {});
    benchmark::DoNotOptimize(out.has_value());
  }
}
BENCHMARK(BM_HelmAlone)->Unit(benchmark::kMillisecond)->MinTime(3);

// Everything of ours around helm: value files, parameter cleaning (as the wrapper does it),
// splitting the output, compact JSON of each object.
void BM_OwnWork(benchmark::State& state) {
  // Works on the captured output alone, so that is what must be present here, not `args`.
  Chart& chart = TheChart();
  if (!chart.helm_found || chart.output.empty()) return state.SkipWithError("helm not found");
  const auto& helm = *chart.request.application_source->helm;
  for (auto _ : state) {
    auto values =
        GetResolvedValueFiles(chart.app, chart.root, {}, {}, {}, helm.value_files, nullptr, false);
    benchmark::DoNotOptimize(values.has_value());
    std::vector<std::string> args;
    for (const auto& p : helm.parameters) {
      args.push_back(p.name + "=" + helm::CleanSetParameter(p.value));
    }
    auto split = engine::kube::SplitYAML(chart.output);
    std::size_t bytes = 0;
    // Summing the sizes makes the final value depend on each dump, so the compiler cannot drop the
    // serialization.
    for (const auto& object : split.objects) bytes += object.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OwnWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::reposerver::repository
