// A Matrix of two Lists of 500 elements (250,000 parameter sets) in each mode, and the Merge
// generator's indexing of 100,000 sets by their merge-key JSON; one iteration is the whole run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "applicationset/generators/merge.h"
#include "applicationset/generators/registry.h"

namespace vuvedu::applicationset::generators {
namespace {

using nlohmann::json;

v1alpha1::ApplicationSetNestedGenerator List(const std::string& key, int n) {
  v1alpha1::ListGenerator list;
  for (int i = 0; i < n; ++i) {
    list.elements.push_back(
        codec::WriteJSONText(json{{key, key + "-" + std::to_string(i)},
                                  {key + "Server", "https://kube-" + std::to_string(i)}}));
  }
  return {.list = std::move(list)};
}

void BM_Matrix500x500(benchmark::State& state) {
  const bool go_template = state.range(0) != 0;
  v1alpha1::ApplicationSet appset;
  appset.metadata.name = "bench";
  appset.spec.go_template = go_template;
  v1alpha1::ApplicationSetGenerator entry;
  entry.matrix.emplace().generators = {List("cluster", 500), List("app", 500)};
  const Registry registry = GetGenerators({});
  for (auto _ : state) {
    auto out = Transform(entry, registry, {}, appset, {}, nullptr);
    // Each of the 500 elements of one list pairs with each of the other's 500, hence 250,000. A
    // false error field or any other count ends the run with an error instead of a misleading
    // time.
    if (!out.error || out.results.at(0).params.size() != 250000) {
      state.SkipWithError("the matrix did not give 250,000 sets");
      break;
    }
    benchmark::DoNotOptimize(out.results.data());
  }
}
BENCHMARK(BM_Matrix500x500)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"goTemplate"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_MergeKeyIndex100k(benchmark::State& state) {
  std::vector<json> sets;
  sets.reserve(100000);
  // Names repeat every 1,000 sets but servers do not: sets 0 and 1000 are both "cluster-0", yet
  // their server and name pairs differ, so no two sets share a merge key.
  for (int i = 0; i < 100000; ++i) {
    sets.push_back({{"server", "https://kube-" + std::to_string(i)},
                    {"name", "cluster-" + std::to_string(i % 1000)},
                    {"values.replicas", std::to_string(i % 7)}});
  }
  for (auto _ : state) {
    // The indexing takes its input by move, so each iteration needs a fresh copy, made while the
    // clock is stopped.
    state.PauseTiming();
    std::vector<json> copy = sets;
    state.ResumeTiming();
    auto index = GetParamSetsByMergeKey({"server", "name"}, std::move(copy));
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(index->size());
  }
}
BENCHMARK(BM_MergeKeyIndex100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vuvedu::applicationset::generators
