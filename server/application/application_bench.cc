// The application service under load: List of 10,000 applications with RBAC filtering and a
// field selection, and a watch fanned out to 200 streams.
//
//   build/release/server/application/server_application_bench
//
// The applications live in an informer fed from memory, so the figures are the service's own
// (no API server in the way).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/application/application.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"
#include "util/log/log.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One namespace serves the generated applications, the enforcer and the server's own options, so
// the applications count as the server's own.
constexpr char kNs[] = "vorncd";

// Every field follows from i, so two runs measure the same data: app-123 gets team t4, project p3
// and repo-23. The project decides what RBAC keeps, because the policy in Service grants access by
// project.
json App(int i, int64_t version) {
  const std::string name = "app-" + std::to_string(i);
  json resources = json::array();
  resources.push_back({{"kind", "Deployment"},
                       {"group", "apps"},
                       {"version", "v1"},
                       {"namespace", "web"},
                       {"name", name},
                       {"status", "Synced"},
                       {"health", {{"status", "Healthy"}}}});
  resources.push_back({{"kind", "Service"},
                       {"version", "v1"},
                       {"namespace", "web"},
                       {"name", name},
                       {"status", "Synced"}});
  json app = {{"apiVersion", "dovivudu.re/v1alpha1"}, {"kind", "Application"}};
  // The version is stored as decimal text. The watch benchmark overwrites the seq label to number
  // its events.
  app["metadata"] = {
      {"name", name},
      {"namespace", kNs},
      {"resourceVersion", std::to_string(version)},
      {"labels", {{"team", "t" + std::to_string(i % 7)}, {"seq", std::to_string(i)}}},
      {"annotations", {{"owner", "someone@example.com"}}}};
  app["spec"] = {
      {"project", "p" + std::to_string(i % 10)},
      {"source",
       {{"repoURL", "https://example.com/repo-" + std::to_string(i % 50) + ".git"},
        {"path", "apps/" + name},
        {"targetRevision", "HEAD"}}},
      {"destination", {{"server", "https://kubernetes.default.svc"}, {"namespace", "web"}}},
      {"syncPolicy", {{"automated", {{"prune", true}, {"selfHeal", true}}}}}};
  app["status"] = {
      {"sync", {{"status", "Synced"}, {"revision", "0123456789abcdef0123456789abcdef01234567"}}},
      {"health", {{"status", "Healthy"}}},
      {"resources", std::move(resources)}};
  return app;
}

// A watch stream whose events the benchmark pushes.
class MemoryWatcher final : public kube::Watcher {
 public:
  // Hands out shared ownership, so the benchmark can go on sending on the channel whoever owns the
  // watcher itself.
  std::shared_ptr<kube::EventChannel> ResultChan() override { return ch_; }
  void Stop() override { ch_->Close(); }

 private:
  std::shared_ptr<kube::EventChannel> ch_ = std::make_shared<kube::EventChannel>();
};

// The service over an informer that lists `items` and then follows `watcher`.
struct Service {
  // Builds from the bottom up: the informer runs and has synced before the server that reads it
  // exists, so the first List already finds the whole cache.
  explicit Service(std::vector<json> items) {
    auto list =
        std::make_shared<json>(json{{"metadata", {{"resourceVersion", "1"}}}, {"items", items}});
    kube::ListWatch lw;
    // The lambda shares one prepared document and returns a copy of it per call, so copies of the
    // ListWatch do not duplicate the items.
    lw.list = [list](const context::Context&, const kube::ListOptions&) -> errors::Result<json> {
      return *list;
    };
    // Captures this, so the Service must outlive the informer's thread. The mutex member already
    // keeps it from being moved or copied.
    lw.watch = [this](const context::Context&,
                      const kube::ListOptions&) -> errors::Result<std::unique_ptr<kube::Watcher>> {
      std::lock_guard lock(mu);
      // A second watch would replace the channel that a benchmark already holds, and its events
      // would go to the wrong one, so it gets an error instead.
      if (handed_out) return errors::Fail("watched once");
      handed_out = true;
      auto w = std::make_unique<MemoryWatcher>();
      events = w->ResultChan();
      cv.notify_all();
      return std::unique_ptr<kube::Watcher>(std::move(w));
    };
    informer = std::make_unique<kube::SharedIndexInformer>(lw, std::chrono::nanoseconds(0));
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx = c;
    stop = cancel;
    runner = std::thread([this] { informer->Run(ctx); });
    // Blocks until the initial list is in the cache, which keeps loading it out of the measured
    // loops.
    kube::WaitForCacheSync(ctx, {informer.get()});

    // alice may get p0 to p4. Projects are i % 10, so that is 5,000 of 10,000 applications, while
    // admin matches all ten projects.
    enf = rbac::NewEnforcer(nullptr, kNs, rbac::kConfigMapName);
    (void)enf->SetUserPolicy(
        "p, alice, applications, get, p0/*, allow\n"
        "p, alice, applications, get, p1/*, allow\n"
        "p, alice, applications, get, p2/*, allow\n"
        "p, alice, applications, get, p3/*, allow\n"
        "p, alice, applications, get, p4/*, allow\n"
        "p, admin, applications, get, */*, allow\n");
    // The policy enforcer gets a raw pointer to enf and enf in turn gets its function, so both
    // stay members and live as long as the server.
    claims_enforcer = rbac::NewRBACPolicyEnforcer(enf.get(), nullptr);
    enf->SetClaimsEnforcerFunc(claims_enforcer->Func());
    server = std::make_unique<Server>(
        ServerOptions{.ns = kNs,
                      .app_lister = informer->MakeLister({"dovivudu.re", "applications"}),
                      .app_informer = informer.get(),
                      .enf = enf.get()});
  }
  // The order matters: the server goes first because it holds raw pointers to the informer and the
  // enforcer. Then the cancel and the closed channel let Run return, and the join waits for it,
  // since destroying a thread that is still joinable would terminate the process.
  ~Service() {
    server.reset();
    stop();
    if (events) events->Close();
    runner.join();
  }
  // Waits for the channel, because the watch callback sets it on the informer's side and a
  // finished cache sync does not say that the watch is open yet.
  std::shared_ptr<kube::EventChannel> Events() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return events != nullptr; });
    return events;
  }

  std::unique_ptr<kube::SharedIndexInformer> informer;
  context::Context ctx;
  context::CancelFunc stop;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  // mu guards this flag and events; cv announces the moment when both are set.
  bool handed_out = false;
  std::shared_ptr<kube::EventChannel> events;
  std::shared_ptr<rbac::Enforcer> enf;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_enforcer;
  std::unique_ptr<Server> server;
};

// Puts the claims into the context directly, under the key the service reads them from, so no
// login or token is needed.
context::Context As(const std::string& user) {
  return context::WithValue(context::Background(), ::vuvedu::session::kClaimsKey,
                            json{{"sub", user}, {"iss", "vuvedu"}});
}
context::Context AsAlice() { return As("alice"); }

// The field selection "items.metadata.name,items.status.sync.status" as the REST gateway writes
// it: one small object per item, then the text.
std::string SelectNameAndSync(const v1alpha1::ApplicationList& list) {
  json items = json::array();
  for (const auto& app : list.items) {
    items.push_back({{"metadata", {{"name", app.metadata.name}}},
                     {"status", {{"sync", {{"status", app.status.sync.status}}}}}});
  }
  return json{{"items", std::move(items)},
              {"metadata", {{"resourceVersion", list.metadata.resource_version}}}}
      .dump();
}

// Arg 0: a caller who may see half the applications; 1: one who may see all of them.
void BM_List10kWithRBACAndFieldSelection(benchmark::State& state) {
  // Log lines below error level would otherwise be written during the timed loop and counted in
  // it.
  log::SetLevel(log::Level::kError);
  std::vector<json> items;
  for (int i = 0; i < 10000; ++i) items.push_back(App(i, 100 + i));
  Service svc(std::move(items));
  const auto ctx = state.range(0) == 0 ? AsAlice() : As("admin");
  size_t kept = 0;
  for (auto _ : state) {
    auto list = svc.server->List(ctx, {});
    // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      break;
    }
    // Reported as a counter, so a broken filter shows up: 5,000 is expected for alice and 10,000
    // for admin.
    kept = list->items.size();
    benchmark::DoNotOptimize(SelectNameAndSync(*list));
  }
  state.counters["apps"] = 10000;
  state.counters["kept_by_rbac"] = static_cast<double>(kept);
}
// Wall time is measured because a large list is decoded on several threads, whose work the main
// thread's CPU time would miss.
BENCHMARK(BM_List10kWithRBACAndFieldSelection)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same answer as the gRPC front end sends it: the whole list encoded.
void BM_List10kEncoded(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  std::vector<json> items;
  for (int i = 0; i < 10000; ++i) items.push_back(App(i, 100 + i));
  Service svc(std::move(items));
  // The caller is alice, so the encoded answer holds her 5,000 applications and not all 10,000.
  const auto ctx = AsAlice();
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = svc.server->List(ctx, {});
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      break;
    }
    bytes = grpc::MessageTraits<v1alpha1::ApplicationList>::Encode(*list).size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_List10kEncoded)->Unit(benchmark::kMillisecond)->UseRealTime();

// Linux lists one directory per thread under /proc/self/task. The names "." and ".." are skipped,
// and the result is 0 where the directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// 200 watch streams and 1,000 changes of one application: how fast the changes reach every
// stream, and how far behind the slowest stream is when the last change reaches it.
void BM_Watch200Subscribers1000Events(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  // The streams are spread with s % kConnections, so each of the four connections carries 50.
  constexpr int kSubscribers = 200;
  constexpr int kEvents = 1000;
  constexpr int kConnections = 4;
  for (auto _ : state) {
    Service svc(std::vector<json>{App(0, 100)});
    grpcharness::Harness harness;
    // Stands in for authentication: each call runs as alice. The one application, app-0, is in
    // project p0, which she may get, so RBAC lets its events through.
    harness.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
      call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                          json{{"sub", "alice"}, {"iss", "vuvedu"}}));
      return next(call);
    });
    svc.server->Register(harness.registry());
    if (!harness.Start()) {
      state.SkipWithError("cannot start the gRPC server");
      break;
    }
    std::vector<grpc::Connection> conns;
    for (int c = 0; c < kConnections; ++c) conns.push_back(harness.Connect());
    auto events = svc.Events();

    // Taken with the connections made but no stream open, so the difference from threads_idle is
    // what the 200 watches cost.
    const size_t threads_before = ThreadCount();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::vector<grpc::StreamReader<v1alpha1::ApplicationWatchEvent>> streams;
    for (int s = 0; s < kSubscribers; ++s) {
      // From a version on: no initial state, only the changes.
      auto stream = grpc::OpenServerStream(conns[s % kConnections], appsvc::kWatch, {.ctx = ctx},
                                           appsvc::ApplicationQuery{.resource_version = "101"});
      if (!stream) {
        state.SkipWithError(stream.error().message().c_str());
        return;
      }
      streams.push_back(std::move(*stream));
    }
    // An opened client stream does not prove that the server has subscribed it. An event sent
    // before that would miss the stream, and its reader would wait for a thousandth message that
    // does not come.
    while (svc.server->OpenWatches() < kSubscribers) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The handler threads that set the streams up end soon after; then only the idle streams
    // are left.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t threads_idle = ThreadCount();

    // One reader per stream on the client side (the client's reads block).
    std::vector<Clock::time_point> sent(kEvents);
    std::vector<std::vector<Clock::time_point>> got(kSubscribers);
    std::vector<int> received(kSubscribers, 0);
    std::vector<std::thread> readers;
    for (int s = 0; s < kSubscribers; ++s) {
      got[s].resize(kEvents);
      readers.emplace_back([&, s] {
        while (received[s] < kEvents) {
          auto m = streams[s].Recv();
          // An error or the end of the stream stops this reader early. Its remaining slots keep
          // the default time point, which the summary below skips.
          if (!m || !*m) return;
          const int seq = std::stoi((*m)->application.metadata.labels.at("seq"));
          got[s][seq] = Clock::now();
          ++received[s];
        }
      });
    }
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      // Versions run from 200 to 1,199, above the 101 that the streams asked for, so none counts
      // as old.
      json obj = App(0, 200 + i);
      obj["metadata"]["labels"]["seq"] = std::to_string(i);
      // Taken after the object is built and before Send, so a lag includes time spent in Send but
      // not in building the JSON.
      sent[i] = Clock::now();
      events->Send(kube::WatchEvent{.type = kube::EventType::kModified, .object = std::move(obj)});
    }
    for (auto& r : readers) r.join();
    const auto end = Clock::now();

    double slowest_lag = 0;
    double lag_sum = 0;
    int delivered = 0;
    for (int s = 0; s < kSubscribers; ++s) {
      for (int i = 0; i < kEvents; ++i) {
        if (got[s][i] == Clock::time_point()) continue;
        const double lag = std::chrono::duration<double, std::milli>(got[s][i] - sent[i]).count();
        slowest_lag = std::max(slowest_lag, lag);
        lag_sum += lag;
        ++delivered;
      }
    }
    // The time runs from the first send to the last reader's end. If all 200,000 deliveries arrive
    // in 0.5 s, that gives 2,000 events and 400,000 deliveries a second.
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    state.counters["events_per_s"] = kEvents / seconds;
    state.counters["deliveries_per_s"] = delivered / seconds;
    state.counters["delivered"] = delivered;
    state.counters["slowest_lag_ms"] = slowest_lag;
    state.counters["mean_lag_ms"] = delivered > 0 ? lag_sum / delivered : 0;
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_with_200_idle_watches"] = static_cast<double>(threads_idle);
    // One cancel ends all the streams, as they share ctx, before the server under them stops. The
    // harness is declared after svc, so it is also destroyed before it.
    cancel();
    harness.Stop();
  }
}
// Manual time leaves out the setup and its one-second pause. The fixed count keeps the library
// from adding iterations, each of which pays for that setup again.
BENCHMARK(BM_Watch200Subscribers1000Events)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace vuvedu::server::application
