/*
 * Measures what one scrape costs for 5,000 applications, whole and in its parts: gathering the
 * samples, writing them as text, and fetching the text over HTTP. The benchmarks share one fleet,
 * built on first use, so its construction falls outside their timed loops. Three of them work on
 * the server's registry directly; the HTTP one also starts the server, once, and leaves it
 * running.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "controller/metrics/fakes.h"
#include "controller/metrics/metrics.h"
#include "platform/metrics/text.h"
#include "util/http/http.h"
#include "util/log/log.h"

namespace vuvedu::controller::metrics {
namespace {

// 5,000 applications over 50 clusters, with two application labels and a condition type
// configured, and some recorded series beside them.
struct Fleet {
  fakes::Apps apps;
  fakes::Clusters clusters;
  std::unique_ptr<MetricsServer> server;

  // The applications point at the same 50 server URLs that the clusters are stored under, so their
  // destinations can be resolved at scrape time.
  Fleet() {
    log::SetLevel(log::Level::kError);
    for (int c = 0; c < 50; ++c) {
      v1alpha1::Cluster cluster;
      cluster.name = fmt::format("cluster-{}", c);
      cluster.server = fmt::format("https://cluster-{}.example.com:6443", c);
      clusters.Add(cluster);
    }
    // The moduli spread the fleet: application 4321 lands in team-1, repo-21 and cluster-21.
    for (int i = 0; i < 5000; ++i) {
      v1alpha1::Application app;
      app.metadata.namespace_ = fmt::format("team-{}", i % 20);
      app.metadata.name = fmt::format("app-{}", i);
      app.metadata.labels = {{"app.kubernetes.io/name", app.metadata.name}, {"team", "t"}};
      app.spec.project = "default";
      app.spec.source = v1alpha1::ApplicationSource{
          .repo_url = fmt::format("https://git.example.com/org/repo-{}.git", i % 100)};
      app.spec.destination.server = fmt::format("https://cluster-{}.example.com:6443", i % 50);
      app.spec.destination.namespace_ = "default";
      app.status.sync.status = "Synced";
      app.status.health.status = "Healthy";
      app.status.conditions = {{"SyncError", "x"}};
      apps.Add(app);
    }
    // The server keeps pointers to `apps` and `clusters`, so the fleet must not move once it is
    // built.
    auto made = NewMetricsServer({.address = "127.0.0.1:0",
                                  .apps = &apps,
                                  .app_labels = {"app.kubernetes.io/name", "team"},
                                  .app_conditions = {"SyncError"},
                                  .db = &clusters});
    server = std::move(*made);
    // Reconcile series are keyed by namespace and destination server. With i % 20 and i % 50 the
    // pairs repeat after 100 applications, so this makes 100 histograms of 50 observations each.
    for (const auto& app : apps.items)
      server->IncReconcile(*app, app->spec.destination.server, std::chrono::milliseconds(700));
  }
};

// The fleet is never deleted, which keeps the server usable until the process ends and avoids
// teardown order at exit.
Fleet& TheFleet() {
  static Fleet* fleet = new Fleet();
  return *fleet;
}

// What a scrape of "/metrics" does: collect, gather, sort and write the text.
void BM_ScrapeFiveThousandApps(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  size_t bytes = 0;
  for (auto _ : state) {
    auto gathered = fleet.server->registry().Gather();
    std::string text = vuvedu::metrics::ExpositionText(gathered.families);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(fmt::format("{} KiB of text", bytes / 1024));
}
BENCHMARK(BM_ScrapeFiveThousandApps)->Unit(benchmark::kMillisecond);

// The two halves of a scrape: collecting and grouping the samples, then writing the text.
void BM_GatherFiveThousandApps(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  for (auto _ : state) benchmark::DoNotOptimize(fleet.server->registry().Gather());
}
BENCHMARK(BM_GatherFiveThousandApps)->Unit(benchmark::kMillisecond);

void BM_WriteFiveThousandApps(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  // Gathered once outside the loop, so the timing covers the writing alone.
  auto gathered = fleet.server->registry().Gather();
  for (auto _ : state) benchmark::DoNotOptimize(vuvedu::metrics::ExpositionText(gathered.families));
}
BENCHMARK(BM_WriteFiveThousandApps)->Unit(benchmark::kMillisecond);

// The same over HTTP from a real client.
void BM_HttpScrapeFiveThousandApps(benchmark::State& state) {
  Fleet& fleet = TheFleet();
  // The library may enter this function several times while it settles the iteration count. Start
  // therefore runs only while the address still shows the configured port 0; once bound, the
  // address holds a real port, which never begins with 0.
  if (fleet.server->address().starts_with("127.0.0.1:0")) (void)fleet.server->Start();
  http::CurlTransport client;
  for (auto _ : state) {
    http::Request req{.method = "GET", .url = "http://" + fleet.server->address() + "/metrics"};
    auto res = client.RoundTrip(req);
    if (!res || res->status != 200) state.SkipWithError("scrape failed");
  }
}
BENCHMARK(BM_HttpScrapeFiveThousandApps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::controller::metrics
