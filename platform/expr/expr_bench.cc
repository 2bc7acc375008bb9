// Link conditions are compiled once per configured link and run once per object.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/expr/expr.h"

namespace vuvedu::expr {
namespace {

constexpr char kCondition[] =
    "app.metadata.name startsWith 'guest' && 'prod' in app.metadata.labels.envs && "
    "resource.kind == 'Deployment' && app.spec.replicas > 1";

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Compile(kCondition));
}
BENCHMARK(BM_Compile);

// Compiling and building the environment happen before the loop, so the timing covers Run alone.
void BM_Run(benchmark::State& state) {
  auto program = Compile(kCondition);
  // Chosen so that all four operands of kCondition hold ("guestbook" starts with "guest", 3 > 1):
  // && stops at the first false one, so a failing value would leave the rest unevaluated.
  nlohmann::json env = {
      {"app",
       {{"metadata", {{"name", "guestbook"}, {"labels", {{"envs", {"dev", "prod"}}}}}},
        {"spec", {{"replicas", 3}, {"source", {{"repoURL", "https://git.example/repo"}}}}}}},
      {"resource", {{"kind", "Deployment"}, {"name", "web"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(program->Run(env));
}
BENCHMARK(BM_Run);

}  // namespace
}  // namespace vuvedu::expr
