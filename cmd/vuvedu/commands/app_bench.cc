// Cost of the wait loop's per-event state work and of the application table.
#include <sstream>

#include <benchmark/benchmark.h>

#include "cmd/vuvedu/commands/app_list.h"
#include "cmd/vuvedu/commands/app_resources.h"
#include "cmd/vuvedu/commands/app_wait.h"

namespace vuvedu::commands {
namespace {

// Every third resource is a Service in the core group (empty string), the others are Deployments
// in apps; of 5,000 that makes 1,667 and 3,333. Namespaces repeat after seven, but the index in
// the name keeps each resource distinct, so no two share a row.
v1alpha1::Application BigApp(int resources) {
  v1alpha1::Application app;
  app.metadata.name = "big";
  app.status.sync.status = "OutOfSync";
  app.status.health.status = "Progressing";
  app.status.resources.reserve(resources);
  for (int i = 0; i < resources; ++i) {
    app.status.resources.push_back({.group = i % 3 == 0 ? "" : "apps",
                                    .version = "v1",
                                    .kind = i % 3 == 0 ? "Service" : "Deployment",
                                    .namespace_ = "ns" + std::to_string(i % 7),
                                    .name = "res-" + std::to_string(i),
                                    .status = "OutOfSync",
                                    .health = v1alpha1::HealthStatus{.status = "Progressing"}});
  }
  return app;
}

// 200 watch events on an application with 5,000 resources: each event flips 25 resources to
// Healthy and Synced, then the loop checks the conditions, groups the rows and merges them
// into the rows seen before.
void BM_WaitLoopStates(benchmark::State& state) {
  const WatchOpts watch = GetWatchOpts({});
  for (auto _ : state) {
    // Built anew in each iteration because the events below change it in place. Its construction
    // is therefore part of the measured time.
    v1alpha1::Application app = BigApp(5000);
    std::map<std::string, ResourceState> previous;
    size_t changed = 0;
    for (int event = 0; event < 200; ++event) {
      // Event 0 covers resources 0 to 24 and event 199 covers 4975 to 4999. 200 times 25 is
      // exactly the 5,000 built above, so changing one of these numbers means changing the others.
      for (int i = event * 25; i < (event + 1) * 25; ++i) {
        auto& r = app.status.resources[i];
        r.status = "Synced";
        r.health->status = "Healthy";
      }
      benchmark::DoNotOptimize(CheckAppWaitConditions(app, watch, {}));
      // In the first event `previous` is empty and every row is moved in; later events find their
      // keys and take the Merge path. A row is moved only when its key is new.
      for (auto& [key, row] : GroupResourceStates(app, {})) {
        auto it = previous.find(key);
        if (it == previous.end()) {
          previous.emplace(key, std::move(row));
          ++changed;
        } else if (it->second.Merge(row)) {
          ++changed;
        }
      }
    }
    // Using the count keeps the compiler from dropping the grouping and merging as dead work.
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_WaitLoopStates)->Unit(benchmark::kMillisecond);

void BM_PrintApplicationTable(benchmark::State& state) {
  // Filled once before the timed loop, so only the printing is measured.
  std::vector<v1alpha1::Application> apps;
  apps.reserve(5000);
  for (int i = 0; i < 5000; ++i) {
    v1alpha1::Application app;
    app.metadata.name = "app-" + std::to_string(i);
    app.metadata.namespace_ = "team-" + std::to_string(i % 20);
    app.spec.destination = {.server = "https://kubernetes.default.svc", .namespace_ = "web"};
    app.spec.source = v1alpha1::ApplicationSource{
        .repo_url = "https://git.example.com/apps.git", .path = "apps/" + std::to_string(i),
        .target_revision = "main"};
    app.status.sync.status = "Synced";
    app.status.health.status = "Healthy";
    app.status.conditions = {{.type = "SharedResourceWarning", .message = "shared"}};
    apps.push_back(std::move(app));
  }
  for (auto _ : state) {
    // A fresh stream per iteration keeps the output from growing across iterations.
    std::ostringstream out;
    PrintApplicationTable(apps, "wide", out);
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_PrintApplicationTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::commands
