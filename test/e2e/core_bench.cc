// `vuvedu app list --core` against a fake cluster of 5,000 applications: the wall time from
// start to output (start-up, the in-process server's informer sync, the listing and the
// printing), beside `kubectl get applications -A -o json` against the same fake.
#include <benchmark/benchmark.h>

#include <string>

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

constexpr int kApplications = 5000;

testcp::ControlPlane& Cluster() {
  static testcp::ControlPlane* cp = [] {
    auto* made = new testcp::ControlPlane();
    for (int i = 0; i < kApplications; ++i) made->AddApplication("app-" + std::to_string(i));
    return made;
  }();
  return *cp;
}

void BM_AppListCore(benchmark::State& state) {
  Program vuvedu;
  vuvedu.Setenv("KUBECONFIG", Cluster().KubeconfigPath());
  for (auto _ : state) {
    auto run = vuvedu.Run({"app", "list", "--core"});
    if (run.status != 0) {
      state.SkipWithError(run.err.c_str());
      break;
    }
    benchmark::DoNotOptimize(run.out.size());
  }
}
BENCHMARK(BM_AppListCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KubectlGetApplications(benchmark::State& state) {
  const std::string kubeconfig = Cluster().KubeconfigPath();
  for (auto _ : state) {
    auto out = exec::Run({.program = "kubectl",
                          .args = {"--kubeconfig", kubeconfig, "get", "applications", "-A", "-o",
                                   "json"}});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->size());
  }
}
BENCHMARK(BM_KubectlGetApplications)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vuvedu::e2e
