// StateDiffs over 5,000 Deployments with three ignore rules (two JSON pointers, one jq path
// expression): without the cache, and with every result served from the application state
// cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fmt/format.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/inmemory.h"
#include "util/vorn/diff/state_diff.h"

namespace vuvedu::vorn::diff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kResources = 5000;

// Builds resource i. The text goes through fmt, so literal braces are doubled; {0} is the index
// and {1} the replica count. Every resource gets its own name and image, so no two share a key.
json Deployment(int i, int replicas, bool live) {
  json d = json::parse(fmt::format(
      R"({{"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{{"name":"web-{0}","namespace":"shop","labels":{{"app":"web-{0}","tier":"front"}},
        "annotations":{{"zuzure.redodire.re/tracking-id":"store:apps/Deployment:shop/web-{0}"}}}},
      "spec":{{"replicas":{1},"selector":{{"matchLabels":{{"app":"web-{0}"}}}},
        "template":{{"metadata":{{"labels":{{"app":"web-{0}"}}}},
          "spec":{{"containers":[{{"name":"web","image":"registry.example.com/web:1.{0}.0",
            "ports":[{{"containerPort":8080,"protocol":"TCP"}}],
            "env":[{{"name":"MODE","value":"production"}},{{"name":"INDEX","value":"{0}"}}],
            "resources":{{"limits":{{"cpu":"500m","memory":"256Mi"}},
                          "requests":{{"cpu":"100m","memory":"128Mi"}}}}}}]}}}}}}}})",
      i, replicas));
  // Fields that only a cluster object has. The desired side lacks them, and the benchmarks still
  // expect no difference.
  if (live) {
    // Must be a string, as in Kubernetes. Resource 0 gets "1000" and resource 4999 gets "5999".
    d["metadata"]["resourceVersion"] = std::to_string(1000 + i);
    d["metadata"]["uid"] = fmt::format("uid-{}", i);
    d["metadata"]["generation"] = 3;
    d["status"] = {{"replicas", replicas}, {"readyReplicas", replicas}};
  }
  return d;
}

struct Fixture {
  std::vector<std::optional<json>> lives;
  std::vector<std::optional<json>> targets;
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules;
  Fixture() {
    for (int i = 0; i < kResources; ++i) {
      // Odd resources run 4 replicas against a desired 3, so half the pairs really differ until
      // the /spec/replicas rule hides it.
      lives.emplace_back(Deployment(i, 3 + i % 2, true));
      targets.emplace_back(Deployment(i, 3, false));
    }
    v1alpha1::ResourceIgnoreDifferences rule;
    rule.group = "apps";
    rule.kind = "Deployment";
    // Each of the rules finds something to remove in every object: both pointers exist, and the jq
    // expression selects the MODE entry and leaves INDEX.
    rule.json_pointers = {"/spec/replicas", "/metadata/labels/tier"};
    rule.jq_path_expressions = {
        ".spec.template.spec.containers[].env[] | select(.name == \"MODE\")"};
    rules.push_back(rule);
  }
};

const Fixture& GetFixture() {
  // Built on the first call and then shared by all benchmarks, so its cost stays out of the timed
  // loops. A benchmark that needs other rules must copy them.
  static const Fixture f;
  return f;
}

// CPU seconds used so far by this process's children: the jq workers, whose time the CPU
// column (this process only) leaves out.
double ChildrenCPUSeconds() {
  const std::string parent = std::to_string(::getpid());
  double ticks = 0;
  // Counts only children still listed in /proc. Entries without a readable stat line are skipped,
  // among them processes that end during the scan.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!in || !std::getline(in, text)) continue;
    // Fields after the command name, which ends at the last ')': state, ppid, ... utime, stime.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the ")" and the space after it. "41 (jq) S 7 ..." gives f[0] = "S" and f[1] = "7", the
    // parent; f[11] and f[12] are the user and system times.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // At least 13 fields are needed for f[12] to exist.
    if (f.size() < 13 || f[1] != parent) continue;
    ticks += std::stod(f[11]) + std::stod(f[12]);
  }
  // The times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_StateDiffsCold(benchmark::State& state) {
  const Fixture& f = GetFixture();
  auto config =
      NewDiffConfigBuilder().WithDiffSettings(f.rules, {}, false, {}).WithNoCache().Build();
  // The first run pays once per process for starting the jq workers and growing the heap.
  auto start = std::chrono::steady_clock::now();
  (void)StateDiffs(f.lives, f.targets, **config);
  state.counters["first_run_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Read after the first run, so that the workers' start-up is not charged to the iterations. The
  // difference is divided by the iteration count below.
  const double workers_before = ChildrenCPUSeconds();
  for (auto _ : state) {
    auto result = StateDiffs(f.lives, f.targets, **config);
    // Every difference in the fixture is covered by a rule, so a modified result means that the
    // rules did not take effect.
    if (!result || result->modified) state.SkipWithError("unexpected diff result");
    benchmark::DoNotOptimize(result);
  }
  state.counters["worker_cpu_ms"] =
      (ChildrenCPUSeconds() - workers_before) * 1000 / static_cast<double>(state.iterations());
}
// Wall-clock time steers the run, because the CPU time of this process would miss the waiting for
// the jq workers.
BENCHMARK(BM_StateDiffsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without rules, and without the jq rule: what the rules themselves cost.
void BM_StateDiffsColdRules(benchmark::State& state) {
  const Fixture& f = GetFixture();
  // A copy, since the fixture is shared with the other benchmarks.
  auto rules = f.rules;
  // Argument 0 drops all rules and argument 1 keeps only the JSON pointers. Without rules the odd
  // resources differ in replicas, so the loop does not check `modified`.
  if (state.range(0) == 0) rules.clear();
  if (state.range(0) == 1) rules[0].jq_path_expressions.clear();
  auto config = NewDiffConfigBuilder().WithDiffSettings(rules, {}, false, {}).WithNoCache().Build();
  for (auto _ : state) {
    auto result = StateDiffs(f.lives, f.targets, **config);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_StateDiffsColdRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateDiffsCached(benchmark::State& state) {
  const Fixture& f = GetFixture();
  auto app_state = cache::appstate::NewCache(cache::NewCache(cache::NewInMemoryCache(0s)), 1h);
  auto cold = NewDiffConfigBuilder().WithDiffSettings(f.rules, {}, false, {}).WithNoCache().Build();
  // One uncached run with the same rules supplies the results to store.
  auto first = StateDiffs(f.lives, f.targets, **cold);
  std::vector<v1alpha1::ResourceDiff> stored;
  for (size_t i = 0; i < f.lives.size(); ++i) {
    v1alpha1::ResourceDiff d;
    d.group = "apps";
    d.kind = "Deployment";
    d.namespace_ = "shop";
    d.name = (*f.lives[i])["metadata"]["name"];
    // Key and version are those of the live object, so every lookup in the timed loop is a hit and
    // no pair reaches the engine.
    d.resource_version = (*f.lives[i])["metadata"]["resourceVersion"];
    d.normalized_live_state = first->diffs[i].normalized_live;
    d.predicted_live_state = first->diffs[i].predicted_live;
    d.modified = first->diffs[i].modified;
    stored.push_back(std::move(d));
  }
  (void)app_state->SetAppManagedResources("store", &stored);
  auto config = NewDiffConfigBuilder()
                    .WithDiffSettings(f.rules, {}, false, {})
                    .WithCache(app_state, "store")
                    .Build();
  for (auto _ : state) {
    // Each call asks the configuration for the stored list again, so reading it back is part of
    // the measured time.
    auto result = StateDiffs(f.lives, f.targets, **config);
    if (!result || result->modified) state.SkipWithError("unexpected diff result");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_StateDiffsCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::vorn::diff
