// `vuvedu admin export` and `vuvedu admin import` of an installation of 10,000 objects
// (repository secrets, projects and applications) against the fake control plane: the wall time
// of the whole program, beside `kubectl get` of the same objects as YAML against the same fake.
// The import finds everything unchanged: it lists, splits the stream and compares, and writes
// nothing.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/vuvedu/commands/admin/testdata/bench.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/fakekube/kubectl.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;

constexpr int kEach = 3334;  // of secrets, projects and applications: 10,002 objects

testcp::ControlPlane& Cluster() {
  static testcp::ControlPlane* cp = [] {
    auto* made = new testcp::ControlPlane();
    auto& api = made->api();
    for (const char* name : {"vuvedu-rbac-cm", "vuvedu-ssh-known-hosts-cm", "vuvedu-tls-certs-cm",
                             "vuvedu-cmd-params-cm"}) {
      api.Create({{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", {{"name", name}, {"namespace", made->ns()}}},
                  {"data", json::object()}});
    }
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(i);
      api.Create({{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"type", "Opaque"},
                  {"metadata",
                   {{"name", "repo-" + n},
                    {"namespace", made->ns()},
                    {"labels", {{"zuzure.redodire.re/secret-type", "repository"}}}}},
                  {"data",
                   {{"type", "Z2l0"},
                    {"url", "aHR0cHM6Ly9leGFtcGxlLmNvbS9yZXBvLmdpdA=="},
                    {"password", "c2VjcmV0LXBhc3N3b3Jk"}}}});
      made->AddProject("proj-" + n, {{"sourceRepos", {"*"}},
                                     {"destinations", {{{"server", "*"}, {"namespace", "*"}}}}});
      made->AddApplication("app-" + n, "proj-" + n);
    }
    return made;
  }();
  return *cp;
}

e2e::Program& Vuvedu() {
  static e2e::Program* program = testing::NewBenchProgram(Cluster());
  return *program;
}

void BM_Export(benchmark::State& state) {
  for (auto _ : state) {
    auto run = Vuvedu().Run({"admin", "export"});
    if (run.status != 0) {
      state.SkipWithError(run.err.c_str());
      break;
    }
    state.counters["bytes"] = static_cast<double>(run.out.size());
  }
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KubectlGetYAML(benchmark::State& state) {
  for (auto _ : state) {
    auto run = fakekube::RunKubectl(
        Cluster().kube(), "get secrets,appprojects,applications -n " + Cluster().ns() + " -o yaml");
    if (run.code != 0) {
      state.SkipWithError(run.output.c_str());
      break;
    }
    state.counters["bytes"] = static_cast<double>(run.output.size());
  }
}
BENCHMARK(BM_KubectlGetYAML)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ImportUnchanged(benchmark::State& state) {
  const std::string backup = Vuvedu().home() + "/backup.yaml";
  auto exported = Vuvedu().Run({"admin", "export", "--out", backup});
  if (exported.status != 0) {
    state.SkipWithError(exported.err.c_str());
    return;
  }
  for (auto _ : state) {
    auto run = Vuvedu().Run({"admin", "import", backup});
    // Only the opening and closing lines: nothing changed.
    if (run.status != 0 || std::count(run.out.begin(), run.out.end(), '\n') != 2) {
      state.SkipWithError((run.out.substr(0, 500) + run.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ImportUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vuvedu::commands::admin
