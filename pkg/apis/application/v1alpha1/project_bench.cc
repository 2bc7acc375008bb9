/*
 * Times the two per-application checks that a project may need, sync windows and permitted
 * sources, on generated data. MakeWindows feeds both window benchmarks: one narrows the windows
 * with MatchesDestination before CanSyncAt, the other hands the full set to CanSyncAt. The source
 * benchmark builds its project and sources before the timed loop. Each sums its results into a
 * counter passed to DoNotOptimize, so the calls cannot be dropped as unused.
 */
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/sync_window.h"

namespace vuvedu::application::v1alpha1 {
namespace {

// 50 windows of mixed kinds and selections; at most a few apply to any one
// application.
SyncWindows MakeWindows() {
  SyncWindows windows;
  for (int i = 0; i < 50; ++i) {
    SyncWindow w;
    w.kind = i % 3 == 0 ? "deny" : "allow";
    w.schedule = std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * " +
                 (i % 2 == 0 ? "*" : "mon-fri");
    w.duration = i % 4 == 0 ? "720h" : "1h30m";  // long windows over sparse schedules
    w.time_zone = i % 5 == 0 ? "Europe/Berlin" : "";
    w.manual_sync = i % 7 == 0;
    // As a glob, "app-1*" covers "app-12-12" as well as "app-1-1", so an application can fall
    // under more than one window.
    w.applications = {"app-" + std::to_string(i) + "*"};
    w.namespaces = {i % 10 == 0 ? "prod-*" : "ns-" + std::to_string(i)};
    w.clusters = {i % 8 == 0 ? "https://cluster-" + std::to_string(i % 4) + ".example.com"
                             : "cluster-" + std::to_string(i)};
    windows.push_back(std::move(w));
  }
  return windows;
}

void BM_CanSyncApplications(benchmark::State& state) {
  const SyncWindows windows = MakeWindows();
  // Read once, so that all iterations test the same instant; which windows are open still depends
  // on when the benchmark runs.
  const Time now = std::chrono::system_clock::now();
  for (auto _ : state) {
    int allowed = 0;
    for (int i = 0; i < 1000; ++i) {
      std::string app = "app-" + std::to_string(i % 60) + "-" + std::to_string(i);
      SyncWindows applying = MatchesDestination(
          windows, app, "https://cluster-" + std::to_string(i % 4) + ".example.com", "",
          i % 3 == 0 ? "prod-eu" : "ns-" + std::to_string(i % 50));
      auto ok = CanSyncAt(applying, i % 2 == 0, now);
      // An error result adds 0, just like a refusal.
      allowed += ok && *ok;
    }
    benchmark::DoNotOptimize(allowed);
  }
  // One iteration handles 1000 applications, so the reported rate is per application.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CanSyncApplications)->Unit(benchmark::kMillisecond);

// Every window applying: the open test of all 50 windows per application.
void BM_CanSyncAllWindowsApply(benchmark::State& state) {
  SyncWindows windows = MakeWindows();
  for (auto& w : windows) w.applications = {"*"};
  const Time now = std::chrono::system_clock::now();
  for (auto _ : state) {
    int allowed = 0;
    for (int i = 0; i < 1000; ++i) {
      // No MatchesDestination here: the time measured is that of CanSyncAt alone.
      auto ok = CanSyncAt(windows, i % 2 == 0, now);
      allowed += ok && *ok;
    }
    benchmark::DoNotOptimize(allowed);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CanSyncAllWindowsApply)->Unit(benchmark::kMillisecond);

void BM_SourcePermitted(benchmark::State& state) {
  AppProject project;
  project.metadata.name = "bench";
  for (int i = 0; i < 100; ++i) {
    // Of every ten entries, one is a deny pattern, one a GitLab group and eight are GitHub
    // organisations.
    if (i % 10 == 9) {
      project.spec.source_repos.push_back("!https://github.com/org-" + std::to_string(i) +
                                          "/secret-*");
    } else if (i % 10 == 8) {
      project.spec.source_repos.push_back("git@gitlab.example.com:group-" + std::to_string(i) +
                                          "/**");
    } else {
      project.spec.source_repos.push_back("https://github.com/org-" + std::to_string(i) + "/*");
    }
  }
  std::vector<ApplicationSource> sources(10000);
  for (int i = 0; i < 10000; ++i) {
    sources[i].repo_url = i % 4 == 0 ? "git@gitlab.example.com:group-" + std::to_string(i % 100) +
                                           "/sub/repo-" + std::to_string(i) + ".git"
                                     : "https://github.com/org-" + std::to_string(i % 120) +
                                           "/repo-" + std::to_string(i) + ".git";
  }
  for (auto _ : state) {
    int permitted = 0;
    for (const auto& source : sources) permitted += project.IsSourcePermitted(source);
    benchmark::DoNotOptimize(permitted);
  }
  state.SetItemsProcessed(state.iterations() * sources.size());
}
BENCHMARK(BM_SourcePermitted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::application::v1alpha1
