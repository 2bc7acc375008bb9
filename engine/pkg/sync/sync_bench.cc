// Task-list building and sorting for many resources, and one full sync against the fake API
// server.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/sync/sync_context_impl.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::sync {
namespace {

using nlohmann::json;

// Varies the objects by index so that sorting has work to do: every third one is a Secret and
// waves cycle through 0 to 4. For example, 6 gives the Secret obj-6 in wave 1.
json ConfigMap(int i, bool with_ns = true) {
  json o = {{"apiVersion", "v1"},
            {"kind", i % 3 ? "ConfigMap" : "Secret"},
            {"metadata",
             {{"name", "obj-" + std::to_string(i)},
              {"annotations", {{"zuzure.redodire.re/sync-wave", std::to_string(i % 5)}}}}},
            {"data", {{"k", "djE="}}}};
  if (with_ns) o["metadata"]["namespace"] = "default";
  return o;
}

// Times GetSyncTasks alone. The server, the pairs and the context are built once, outside the
// measured loop.
void BM_BuildAndSortTaskList(benchmark::State& state) {
  fakekube::Server server;
  log::Logger logger;
  logger.SetLevel(log::Level::kWarn);
  auto kubectl =
      std::make_shared<kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(logger), tracing::Nop());
  ReconciliationResult rec;
  for (int i = 0; i < state.range(0); ++i) {
    rec.target.push_back(ConfigMap(i, i % 2 == 0));  // half take the destination namespace
    // Every fourth object has no live counterpart. With 5000 pairs, that is 1250 missing live
    // objects and 2500 targets without a namespace.
    rec.live.push_back(i % 4 ? ConfigMap(i) : json());
  }
  auto made = NewSyncContext("rev", rec, server.RestConfig(), server.RestConfig(), kubectl,
                             "default", nullptr, {WithLogr(log::NewServiceLoggerAdapter(logger))});
  // GetSyncTasks is not part of the SyncContext interface, hence the cast to the implementation.
  auto* ctx = static_cast<SyncContextImpl*>(made->context.get());
  for (auto _ : state) {
    auto tasks = ctx->GetSyncTasks();
    benchmark::DoNotOptimize(tasks);
  }
  made->cleanup();
}
BENCHMARK(BM_BuildAndSortTaskList)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_FullSync(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fakekube::Server server;
    log::Logger logger;
    // Each new resource result is logged at info level, so a lower threshold would add logging to
    // the measured time.
    logger.SetLevel(log::Level::kWarn);
    auto kubectl =
        std::make_shared<kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(logger), tracing::Nop());
    ReconciliationResult rec;
    for (int i = 0; i < state.range(0); ++i) {
      json o = ConfigMap(i);
      // Without wave annotations all objects share one wave, so the single Sync call below can
      // finish the operation. Waves 0 to 4 would need several steps.
      o["metadata"]["annotations"] = json::object();
      rec.target.push_back(o);
      rec.live.push_back(nullptr);
    }
    size_t before = server.api().RequestLog().size();
    // The timed part runs from building the context to its cleanup; preparing the objects and
    // checking the outcome stay out.
    state.ResumeTiming();
    auto made =
        NewSyncContext("rev", rec, server.RestConfig(), server.RestConfig(), kubectl, "default",
                       nullptr, {WithLogr(log::NewServiceLoggerAdapter(logger))});
    made->context->Sync();
    auto st = made->context->GetState();
    made->cleanup();
    state.PauseTiming();
    // A sync that has not succeeded after its one step is reported as an error, so its time is not
    // taken for a full sync.
    if (st.phase != "Succeeded") state.SkipWithError(st.message.c_str());
    state.counters["requests"] = static_cast<double>(server.api().RequestLog().size() - before);
    state.ResumeTiming();
  }
}
// Wall-clock time is measured because tasks run on worker threads, whose work the main thread's
// CPU time would miss.
BENCHMARK(BM_FullSync)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::engine::sync
