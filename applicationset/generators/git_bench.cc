// The Git generator's own work, with the repository file service answering from memory: files
// mode over 2,000 YAML files of 30 keys each in flat mode (decoding and flattening), and
// directories mode over 20,000 paths and 10 patterns. One iteration is one generation.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "applicationset/generators/git.h"
#include "applicationset/services/repo_service.h"
#include "util/log/log.h"

namespace vuvedu::applicationset::generators {
namespace {

// Ignores every argument and returns copies of its two public members, so pattern arguments have
// no effect here and the cost of the copy is part of each measured iteration.
class MemoryRepos final : public services::Repos {
 public:
  std::vector<std::string> directories;
  std::map<std::string, std::string> files;
  errors::Result<std::vector<std::string>> GetDirectories(const context::Context&,
                                                          const std::string&, const std::string&,
                                                          const std::string&, bool, bool) override {
    return directories;
  }
  errors::Result<std::map<std::string, std::string>> GetFiles(
      const context::Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, bool, bool) override {
    return files;
  }
};

// A set whose project is templated, so that no project is read.
v1alpha1::ApplicationSet BenchSet() {
  v1alpha1::ApplicationSet set;
  set.metadata.name = "bench";
  set.metadata.namespace_ = "vorncd";
  // The "{{" makes the generator skip its project lookup, which is why the benchmarks can pass a
  // null client.
  set.spec.template_.spec.project = "{{project}}";
  return set;
}

void BM_GitFiles2000x30Flat(benchmark::State& state) {
  auto repos = std::make_shared<MemoryRepos>();
  for (int f = 0; f < 2000; ++f) {
    std::string yaml;
    // Every third key is a number and the rest are text, so 10 of the 30 values decode as numbers:
    // file 2 has "key3: 203" and "key4: value-4".
    for (int k = 0; k < 30; ++k) {
      yaml += "key" + std::to_string(k) + ": " +
              (k % 3 == 0 ? std::to_string(f * 100 + k) : "value-" + std::to_string(k)) + "\n";
    }
    repos->files["envs/env-" + std::to_string(f) + "/config.yaml"] = std::move(yaml);
  }
  auto generator = NewGitGenerator(repos, "vorncd");
  v1alpha1::ApplicationSetGenerator entry;
  // With no directories set, the files list selects files mode, and its single include item means
  // one service call per iteration.
  entry.git = v1alpha1::GitGenerator{.repo_url = "r", .files = {{.path = "envs/*/config.yaml"}}};
  const v1alpha1::ApplicationSet set = BenchSet();
  for (auto _ : state) {
    auto out = generator->GenerateParams(&entry, set, nullptr);
    if (!out || out->size() != 2000) {
      state.SkipWithError("files mode did not give 2,000 sets");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_GitFiles2000x30Flat)->Unit(benchmark::kMillisecond);

void BM_GitDirectories20000x10(benchmark::State& state) {
  auto repos = std::make_shared<MemoryRepos>();
  // Odd numbers get a deeper path: 20 gives "clusters/region-0/apps/app-20" and 21 gives
  // "clusters/region-1/apps/app-21/overlays/prod". Even ones match the first pattern below and odd
  // ones the fifth, so each path is included by at least one item.
  for (int i = 0; i < 20000; ++i) {
    repos->directories.push_back("clusters/region-" + std::to_string(i % 20) + "/apps/app-" +
                                 std::to_string(i) + (i % 2 ? "/overlays/prod" : ""));
  }
  v1alpha1::GitGenerator git{.repo_url = "r"};
  for (const char* pattern :
       {"clusters/*/apps/*", "clusters/region-1?/apps/*/overlays/*",
        "clusters/region-[0-4]/apps/app-*", "clusters/*/apps/app-1*",
        "clusters/*/apps/*/overlays/prod", "other/*", "clusters/[^r]*",
        "clusters/region-?/apps/app-\\9*", "*/*/apps/app-*7", "clusters/region-3/apps/*"}) {
    git.directories.push_back({.path = pattern});
  }
  git.directories[5].exclude = true;
  git.directories[9].exclude = true;
  auto generator = NewGitGenerator(repos, "vorncd");
  v1alpha1::ApplicationSetGenerator entry;
  entry.git = std::move(git);
  const v1alpha1::ApplicationSet set = BenchSet();
  // Directories mode can log the complete path list on each generation, so the log is sent to
  // memory and not to the benchmark's output.
  std::ostringstream sink;
  log::SetOutput(&sink);
  for (auto _ : state) {
    auto out = generator->GenerateParams(&entry, set, nullptr);
    if (!out || out->empty()) {
      state.SkipWithError("directories mode kept nothing");
      break;
    }
    benchmark::DoNotOptimize(out->data());
    // Emptied each time so that the buffer does not grow with the number of iterations.
    sink.str("");
  }
  // The sink is a local, so the logger must let go of it before the function returns; the early
  // exit from the loop passes through here as well.
  log::SetOutput(nullptr);
}
BENCHMARK(BM_GitDirectories20000x10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::applicationset::generators
