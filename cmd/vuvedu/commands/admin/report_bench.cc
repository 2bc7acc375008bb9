// The admin reports at scale. `loadClusters` over 500 stored clusters and 10,000 applications,
// on one core, against an in-memory API and an in-memory app-state cache (what is measured is
// the loading: listing, decoding, sharding, destination resolution and cache reads).
// `admin app get-reconcile-results` from the stored status of 5,000 applications: the wall
// time of the whole program against the fake control plane, beside `vuvedu version`.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cmd/vuvedu/commands/admin/cluster.h"
#include "cmd/vuvedu/commands/admin/testdata/bench.h"
#include "platform/kube/memory_api.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "util/base64/base64.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/inmemory.h"
#include "util/db/db.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;

constexpr char kNs[] = "vorncd";
// With 10,000 applications this gives 20 for each cluster.
constexpr int kClusters = 500;
constexpr int kApps = 10000;
constexpr int kReportApps = 5000;

// The one source of the cluster URL. The cluster secret, the application destinations and the
// cache entry must all use the same string, or they would not be matched to each other.
std::string Server(int i) { return "https://cluster-" + std::to_string(i) + ".example.com"; }

// All the data is built before the timed loop, so only the calls to loadClusters are measured.
void BM_LoadClusters(benchmark::State& state) {
  log::SetLevel(log::Level::kWarn);
  auto api = kube::MemoryApi::New();
  // Application is a custom kind, so it is described to the in-memory API before the applications
  // are created below.
  api->Register({.group = "dovivudu.re",
                 .version = "v1alpha1",
                 .kind = "Application",
                 .resource = "applications"});
  api->Create({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata",
                {{"name", "vuvedu-cm"},
                 {"namespace", kNs},
                 {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}}});
  api->Create({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "vuvedu-secret"},
                 {"namespace", kNs},
                 {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}},
               {"data", {{"server.secretkey", base64::Encode("k")}}}});
  // The values under `data` are base64, as Kubernetes requires for a Secret. The secret-type label
  // marks each one as a cluster, and `{}` is a connection config with nothing set.
  for (int i = 0; i < kClusters; ++i) {
    api->Create({{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", "cluster-" + std::to_string(i)},
                   {"namespace", kNs},
                   {"labels", {{"zuzure.redodire.re/secret-type", "cluster"}}}}},
                 {"data",
                  {{"name", base64::Encode("c" + std::to_string(i))},
                   {"server", base64::Encode(Server(i))},
                   {"config", base64::Encode("{}")}}}});
  }
  // Destinations go round the clusters: app-503 lands on cluster 503 % 500 = 3 in namespace ns-6,
  // as 503 % 7 = 6. The 20 applications of a cluster are spread over all 7 namespaces.
  for (int i = 0; i < kApps; ++i) {
    api->Create(
        {{"apiVersion", "dovivudu.re/v1alpha1"},
         {"kind", "Application"},
         {"metadata", {{"name", "app-" + std::to_string(i)}, {"namespace", kNs}}},
         {"spec",
          {{"project", "default"},
           {"source", {{"repoURL", "https://example.com/repo.git"}, {"path", "p"}}},
           {"destination",
            {{"server", Server(i % kClusters)}, {"namespace", "ns-" + std::to_string(i % 7)}}}}}});
  }
  auto client = api->Client();
  const context::Context ctx;
  settings::SettingsManager manager(ctx, client, kNs);
  db::VornDB db(kNs, manager, client);
  // The one-hour expiry keeps the entries written below from running out while the loop is being
  // timed.
  auto cache = cache::appstate::NewCache(
      cache::NewCache(std::make_shared<cache::InMemoryCache>(std::chrono::hours(1))),
      std::chrono::hours(1));
  // Steps by two, so 250 clusters have cached info and 250 do not. The loop thus measures both a
  // cache hit and a miss.
  for (int i = 0; i < kClusters; i += 2) {
    application::v1alpha1::ClusterInfo info;
    info.cache_info.resources_count = i;
    (void)cache->SetClusterInfo(Server(i), &info);
  }
  for (auto _ : state) {
    auto clusters = loadClusters(ctx, db, *client, kNs,
                                 {.replicas = 3, .sharding_method = "round-robin", .cache = [&] {
                                    return errors::Result<decltype(cache)>(cache);
                                  }});
    // The loader is expected to return 501 clusters, one more than the secrets stored above.
    // Checking the count keeps a load that quietly dropped clusters from passing as a fast one.
    if (!clusters || clusters->size() != kClusters + 1) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError(clusters ? "wrong count" : clusters.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(clusters);
  }
}
BENCHMARK(BM_LoadClusters)->Unit(benchmark::kMillisecond)->UseRealTime();

// Built on the first call and then shared by the benchmarks that run the program. It is never
// deleted, so it stays up until the process ends and no destruction order matters.
testcp::ControlPlane& ReportCluster() {
  static testcp::ControlPlane* cp = [] {
    auto* made = new testcp::ControlPlane();
    for (int i = 0; i < kReportApps; ++i) {
      auto app = made->AddApplication("app-" + std::to_string(i));
      app["status"]["conditions"] = {{{"type", "SyncError"}, {"message", "boom"}}};
      // `app` is a local copy, so the condition added above reaches the stored application only
      // through this update.
      made->api().Update(app);
    }
    return made;
  }();
  return *cp;
}

// Depends on ReportCluster, so the first call also creates the 5,000 applications.
e2e::Program& ReportProgram() {
  static e2e::Program* program = testing::NewBenchProgram(ReportCluster());
  return *program;
}

void BM_ReconcileResultsFromStatus(benchmark::State& state) {
  // Asking for the home directory here builds the cluster and the program before the loop, which
  // keeps that work out of the timing. Each iteration writes its report to this same path.
  const std::string out = ReportProgram().home() + "/report.yaml";
  for (auto _ : state) {
    auto run = ReportProgram().Run({"admin", "app", "get-reconcile-results", out});
    // A failed run would end early and look fast, so it stops the benchmark with the program's own
    // error text.
    if (run.status != 0) {
      state.SkipWithError(run.err.c_str());
      break;
    }
  }
}
// Real time is needed because the work happens in a child process, whose CPU time is not part of
// what the benchmark counts for its own thread.
BENCHMARK(BM_ReconcileResultsFromStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measures starting and ending the program with almost no work between. The gap to the report
// benchmark is roughly the cost of the report itself.
void BM_Version(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReportProgram().Run({"version", "--client"}));
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::commands::admin
