// CompareAppState of an application of 2,000 and 10,000 Deployments that all run as desired,
// with the destination's live state cache warm (and, second, with the diffs of the last
// comparison cached too); and one full sync of 1,000 ConfigMaps into an empty namespace: its
// wall time and the requests the fake API server received. A repository server answers with
// the rendered manifests at once, as the real one does from its cache.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>

#include "controller/state.h"
#include "engine/pkg/sync/common/common.h"
#include "fmt/format.h"
#include "platform/kube/object.h"
#include "test/appcontroller/appcontroller.h"
#include "test/controlplane/controlplane.h"
#include "test/env/scoped_env.h"
#include "util/grpc/server.h"
#include "util/log/log.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace repoapi = ::vuvedu::reposerver::apiclient;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Has the 40 hex digits of a full Git commit ID. The repository server returns it whatever
// revision is asked for, so "main" resolves to the same commit in every comparison.
constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";

// Answers every GenerateManifest with the same manifests.
class CannedRepoServer {
 public:
  // The handler captures this and copies manifests_ into its response on each call, so the object
  // has to stay at one address while the server runs. The unique_ptr member rules out copying, and
  // the declared destructor keeps the compiler from adding a move.
  explicit CannedRepoServer(std::vector<std::string> manifests) : manifests_(std::move(manifests)) {
    registry_.Unary(
        repoapi::kGenerateManifest,
        [this](grpc::ServerCall&,
               const repoapi::ManifestRequest&) -> errors::Result<repoapi::ManifestResponse> {
          return repoapi::ManifestResponse{
              .manifests = manifests_, .revision = kRevision, .source_type = "Directory"};
        });
    // Port 0 lets the operating system pick a free port. Address() therefore asks the running
    // server for the number instead of using the configured one.
    auto server = grpc::Server::Start(registry_, {.address = "127.0.0.1:0"});
    if (!server) std::abort();
    server_ = std::move(*server);
  }
  // Stops the server while manifests_ still exists, because a handler that is still running reads
  // it.
  ~CannedRepoServer() { server_->Shutdown(); }
  std::string Address() const { return fmt::format("127.0.0.1:{}", server_->port()); }

 private:
  // Members are destroyed in reverse order, so server_ has to stay last: it goes before the
  // registry and the manifests its handler depends on.
  std::vector<std::string> manifests_;
  grpc::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
};

// Builds the desired form of one Deployment. For i = 7 the name is web-7, the image tag 1.7.0 and
// INDEX the string "7", since Kubernetes takes environment values as strings only. The tracking id
// is web:apps/Deployment:shop/web-7; its first part has to equal the application name in App(), or
// the live object would not count as part of that application.
json Deployment(int i) {
  std::string name = fmt::format("web-{}", i);
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata",
       {{"name", name},
        {"namespace", "shop"},
        {"labels", {{"app", name}, {"tier", "front"}}},
        {"annotations", {{"zuzure.redodire.re/tracking-id", "web:apps/Deployment:shop/" + name}}}}},
      {"spec",
       {{"replicas", 2},
        {"selector", {{"matchLabels", {{"app", name}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", name}}}}},
          {"spec",
           {{"containers",
             {{{"name", "web"},
               {"image", fmt::format("registry.example.com/web:1.{}.0", i)},
               {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}}},
               {"env", {{{"name", "INDEX"}, {"value", std::to_string(i)}}}}}}}}}}}}}};
}

// The url has to be the one given to RegisterCluster(), since the destination is found by its
// server address. The fixed metadata namespace has to equal cp.ns(), from where BM_FullSync reads
// the application back.
json App(const std::string& url) {
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "Application"},
          {"metadata", {{"name", "web"}, {"namespace", "vorncd"}}},
          {"spec",
           {{"project", "default"},
            {"source",
             {{"repoURL", "https://git.example.com/apps.git"},
              {"path", "web"},
              {"targetRevision", "main"}}},
            {"destination", {{"server", url}, {"namespace", "shop"}}}}}};
}

// The first argument is the number of Deployments, the second is 1 to let the stored diffs be used
// and 0 to compute them again.
void BM_CompareAppState(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool diff_cache = state.range(1) != 0;
  log::SetLevel(log::Level::kError);
  testcp::ControlPlane cp;
  std::vector<std::string> manifests;
  for (int i = 0; i < n; ++i) {
    json d = Deployment(i);
    // Serialized before the status is added below, so the manifest holds the desired fields only
    // and the status exists just on the live object.
    manifests.push_back(d.dump());
    // The replica counts equal spec.replicas (2), and observedGeneration is the generation
    // Kubernetes gives a new object, so the Deployment reads as fully rolled out.
    d["status"] = {{"observedGeneration", 1},
                   {"replicas", 2},
                   {"updatedReplicas", 2},
                   {"readyReplicas", 2},
                   {"availableReplicas", 2}};
    cp.api().Create(d);
  }
  CannedRepoServer repo(std::move(manifests));
  testappcontroller::AppController harness({.kube = &cp.kube(),
                                            .ns = cp.ns(),
                                            .repo_server = repo.Address(),
                                            .settle_workloads = false});
  if (!harness.Start() || !harness.RegisterCluster(cp.kube().URL(), "dest")) std::abort();
  cp.api().Create(App(cp.kube().URL()));
  // With an hour to go, the stored comparison cannot expire halfway through the iterations and
  // turn a cached diff into a computed one.
  harness.manager().status_refresh_timeout = 1h;
  // Warms the cache (and stores status and diffs for the diff-cache case).
  auto refreshed = harness.Refresh("web");
  if (!refreshed) {
    state.SkipWithError(refreshed.error().message().c_str());
    return;
  }
  v1alpha1::Application app = *refreshed;
  if (!diff_cache) app.status.reconciled_at.reset();  // expired: the diff runs again
  auto project = codec::FromJSONValue<v1alpha1::AppProject>(
      cp.api().Get("dovivudu.re/v1alpha1", "AppProject", cp.ns(), "default"));
  const auto source = app.spec.GetSource();
  int out_of_sync = 0;
  for (auto _ : state) {
    auto result = harness.manager().CompareAppState(app, *project, {"main"}, {source}, false, false,
                                                    {}, false);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    // Reset in each round, so the counter reports one comparison and not the sum over the
    // iterations. It should end at 0; any other value means that live and desired objects differ
    // and that the run measured another case.
    out_of_sync = 0;
    for (const auto& r : (*result)->resources) out_of_sync += r.status != "Synced";
    // Each round overwrites the counters, so the report shows the phases of the last comparison,
    // in milliseconds.
    for (const auto& [name, took] : (*result)->timings) {
      state.counters[name] = std::chrono::duration<double, std::milli>(took).count();
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["resources"] = n;
  state.counters["out_of_sync"] = out_of_sync;
}
// Real time is used because the default, the CPU time of the benchmark's own thread, would miss
// work done on other threads and time spent waiting.
BENCHMARK(BM_CompareAppState)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FullSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  log::SetLevel(log::Level::kError);
  // With a delay of 0, no pause between sync waves gets into the measured time.
  testenv::ScopedEnv no_delay("VUVEDU_SYNC_WAVE_DELAY", "0");
  std::vector<std::string> manifests;
  for (int i = 0; i < n; ++i) {
    // The manifest names no namespace; the application's destination namespace, shop, supplies it.
    manifests.push_back(json({{"apiVersion", "v1"},
                              {"kind", "ConfigMap"},
                              {"metadata", {{"name", fmt::format("config-{}", i)}}},
                              {"data", {{"index", std::to_string(i)}, {"mode", "production"}}}})
                            .dump());
  }
  CannedRepoServer repo(std::move(manifests));
  std::map<std::string, int64_t> requests;
  for (auto _ : state) {
    // A sync fills the namespace, so every iteration needs a new control plane and controller.
    // Their setup is kept out of the measured time.
    state.PauseTiming();
    testcp::ControlPlane cp;
    testappcontroller::AppController harness({.kube = &cp.kube(),
                                              .ns = cp.ns(),
                                              .repo_server = repo.Address(),
                                              .settle_workloads = false});
    if (!harness.Start() || !harness.RegisterCluster(cp.kube().URL(), "dest")) std::abort();
    cp.api().Create(App(cp.kube().URL()));
    // The cache is warm, as in a running controller.
    if (!harness.Refresh("web")) std::abort();
    auto app = codec::FromJSONValue<v1alpha1::Application>(
        cp.api().Get("dovivudu.re/v1alpha1", "Application", cp.ns(), "web"));
    auto project = codec::FromJSONValue<v1alpha1::AppProject>(
        cp.api().Get("dovivudu.re/v1alpha1", "AppProject", cp.ns(), "default"));
    // "Running" is a phase that Completed() does not accept, so the loop below takes at least one
    // step.
    v1alpha1::OperationState op{
        .operation = {.sync = v1alpha1::SyncOperation{.revision = "main", .prune = true}},
        .phase = "Running",
        .started_at = std::chrono::system_clock::now()};
    // Marks the end of the setup's requests, so that only those of the sync are counted later.
    const size_t before = cp.api().RequestLog().size();
    int steps = 0;
    state.ResumeTiming();
    // The sync steps alone, as the controller runs them one after the other.
    while (!engine::sync::common::Completed(op.phase) && steps < 100) {
      // Each call moves op one step on and leaves the phase there for the loop condition to test.
      // The limit of 100 steps ends a sync that never completes; its phase is then not "Succeeded"
      // and the run is reported as an error.
      harness.manager().SyncAppState(*app, *project, op);
      ++steps;
    }
    state.PauseTiming();
    if (op.phase != "Succeeded") {
      state.SkipWithError(op.message.c_str());
      return;
    }
    state.counters["steps"] = steps;
    auto log = cp.api().RequestLog();
    requests.clear();
    // Groups the entries by the text before the first space: "GET /api/v1/namespaces" adds one to
    // requests["GET"].
    for (size_t i = before; i < log.size(); ++i) ++requests[log[i].substr(0, log[i].find(' '))];
    requests["total"] = static_cast<int64_t>(log.size() - before);
    state.ResumeTiming();
  }
  state.counters["objects"] = n;
  for (const auto& [verb, count] : requests) state.counters["requests_" + verb] = count;
}
// A single iteration is enough, as one sync already covers 1,000 objects and every further one
// would need the whole setup again.
BENCHMARK(BM_FullSync)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::controller
