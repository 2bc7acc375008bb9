// Core mode against a fake cluster of 500, 5,000 and 20,000 applications, each command timed as
// a whole process (start-up, the in-process server, the call and the printing) beside the
// kubectl command that reads the same: `app list --core` beside `kubectl get applications -A -o
// json` (and a bare `curl` of the list from the same fake, the floor), `app get NAME --core`
// beside `kubectl get application NAME -o yaml`, and `proj list --core` beside `kubectl get
// appprojects -A`. A command that answers from one object must cost about what kubectl's read of
// it costs, whatever the number of applications. And `vuvedu app manifests --core` for an
// application of 5,000 resources whose state the cluster's Redis holds: start-up, the managed
// resources read from Redis, sent, decoded and printed as YAML (the reading half of `app
// diff`). And `vuvedu app create --core` beside `app list --core` on a small control plane with
// a repository server (the creation is validated): a command that makes tens of API requests
// must not be paced by the client's request rate limit. And `vuvedu appset generate --core` of a
// set whose List has 1,000 elements: start-up, generation in the in-process server, and the
// table printed.
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/redis/client.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/manifestpeers/peers.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {
namespace {

// A control plane of `applications` applications ("app-0", ...), made once per size.
testcp::ControlPlane& Cluster(int applications) {
  static std::mutex mu;
  static auto* made = new std::map<int, testcp::ControlPlane*>();
  std::lock_guard lock(mu);
  auto& cp = (*made)[applications];
  if (cp == nullptr) {
    cp = new testcp::ControlPlane();
    for (int i = 0; i < applications; ++i) cp->AddApplication("app-" + std::to_string(i));
  }
  return *cp;
}

// The application the single reads ask for: one in the middle of the list.
std::string MiddleApplication(int applications) {
  return "app-" + std::to_string(applications / 2);
}

// Times one run of the program per iteration, against the cluster of `kubeconfig`, with the
// arguments `args` gives for that iteration; reports the largest peak memory of the runs.
void TimeRuns(benchmark::State& state, const std::string& kubeconfig,
              const std::function<std::vector<std::string>()>& args) {
  Program vuvedu;
  vuvedu.Setenv("KUBECONFIG", kubeconfig);
  vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  vuvedu.MeasureMemory();
  long max_rss_kb = 0;
  for (auto _ : state) {
    auto run = vuvedu.Run(args());
    if (run.status != 0) {
      state.SkipWithError(run.err.c_str());
      break;
    }
    max_rss_kb = std::max(max_rss_kb, run.max_rss_kb);
    benchmark::DoNotOptimize(run.out.size());
  }
  state.counters["max_rss_MiB"] = static_cast<double>(max_rss_kb) / 1024;
}

// Times one run of kubectl per iteration against the cluster of `kubeconfig`.
void TimeKubectl(benchmark::State& state, const std::string& kubeconfig,
                 std::vector<std::string> args) {
  args.insert(args.begin(), {"--kubeconfig", kubeconfig});
  for (auto _ : state) {
    auto out = exec::Run({.program = "kubectl", .args = args});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->size());
  }
}

// The sizes every pair runs at.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("apps")->Arg(500)->Arg(5000)->Arg(20000);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

void BM_AppListCore(benchmark::State& state) {
  TimeRuns(state, Cluster(static_cast<int>(state.range(0))).KubeconfigPath(), [] {
    return std::vector<std::string>{"app", "list", "--core"};
  });
}
BENCHMARK(BM_AppListCore)->Apply(Sizes);

void BM_KubectlGetApplications(benchmark::State& state) {
  TimeKubectl(state, Cluster(static_cast<int>(state.range(0))).KubeconfigPath(),
              {"get", "applications", "-A", "-o", "json"});
}
BENCHMARK(BM_KubectlGetApplications)->Apply(Sizes);

// The floor of the listing: one plain read of the same list from the fake, with nothing
// decoded.
void BM_CurlApplications(benchmark::State& state) {
  const std::string url = Cluster(static_cast<int>(state.range(0))).kube().URL() +
                          "/apis/dovivudu.re/v1alpha1/applications";
  for (auto _ : state) {
    auto out = exec::Run({.program = "curl", .args = {"-sSf", url}});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->size());
  }
}
BENCHMARK(BM_CurlApplications)->Apply(Sizes);

void BM_AppGetCore(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  TimeRuns(state, Cluster(apps).KubeconfigPath(), [apps] {
    return std::vector<std::string>{"app", "get", MiddleApplication(apps), "--core"};
  });
}
BENCHMARK(BM_AppGetCore)->Apply(Sizes);

void BM_KubectlGetApplication(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  TimeKubectl(state, Cluster(apps).KubeconfigPath(),
              {"get", "application", MiddleApplication(apps), "-o", "yaml"});
}
BENCHMARK(BM_KubectlGetApplication)->Apply(Sizes);

void BM_ProjListCore(benchmark::State& state) {
  TimeRuns(state, Cluster(static_cast<int>(state.range(0))).KubeconfigPath(), [] {
    return std::vector<std::string>{"proj", "list", "--core"};
  });
}
BENCHMARK(BM_ProjListCore)->Apply(Sizes);

void BM_KubectlGetAppProjects(benchmark::State& state) {
  TimeKubectl(state, Cluster(static_cast<int>(state.range(0))).KubeconfigPath(),
              {"get", "appprojects", "-A"});
}
BENCHMARK(BM_KubectlGetAppProjects)->Apply(Sizes);

void BM_AppSetGenerate1000Core(benchmark::State& state) {
  testcp::ControlPlane cp;
  Program vuvedu;
  vuvedu.Setenv("KUBECONFIG", cp.KubeconfigPath());
  std::string yaml = R"(apiVersion: dovivudu.re/v1alpha1
kind: ApplicationSet
metadata:
  name: bench
spec:
  generators:
  - list:
      elements:
)";
  for (int i = 0; i < 1000; ++i) {
    yaml += "      - {name: app-" + std::to_string(i) + ", server: \"https://kube-" +
            std::to_string(i % 20) + ":6443\"}\n";
  }
  yaml += R"(  template:
    metadata: {name: '{{name}}'}
    spec:
      project: default
      source: {repoURL: https://example.com/repo.git, path: 'apps/{{name}}'}
      destination: {server: '{{server}}', namespace: '{{name}}'}
)";
  const std::string file = vuvedu.home() + "/bench-appset.yaml";
  std::ofstream(file) << yaml;
  for (auto _ : state) {
    auto run = vuvedu.Run({"appset", "generate", file, "--core"});
    if (run.status != 0) {
      state.SkipWithError(run.err.c_str());
      break;
    }
    benchmark::DoNotOptimize(run.out.size());
  }
}
BENCHMARK(BM_AppSetGenerate1000Core)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr int kResources = 5000;

struct DiffCluster {
  testcp::ControlPlane cp;
  std::unique_ptr<testredis::Server> redis;
};

DiffCluster& DiffSetup() {
  static DiffCluster* made = [] {
    auto* c = new DiffCluster();
    c->cp.AddApplication("big");
    auto redis = testredis::Server::Start({});
    if (!redis) std::abort();
    c->redis = std::move(*redis);
    c->cp.AddReadyPod("vuvedu-redis-0", {{"app.kubernetes.io/name", "vuvedu-redis"}}, 6379,
                      c->redis->port());
    platform::redis::Options options;
    options.addr = c->redis->addr();
    auto state =
        cache::appstate::NewCache(cache::NewCache(cache::NewRedisCache(
                                      std::make_shared<platform::redis::Client>(options),
                                      std::chrono::hours(1), cache::RedisCompressionType::kGZip)),
                                  std::chrono::hours(1));
    std::vector<application::v1alpha1::ResourceDiff> managed;
    for (int i = 0; i < kResources; ++i) {
      const std::string name = "config-" + std::to_string(i);
      nlohmann::json target = {
          {"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"app", "big"}}}}},
          {"data", {{"settings.yaml", "color: blue\nsize: 3\n"}, {"mode", "production"}}}};
      nlohmann::json live = target;
      live["metadata"]["uid"] = "uid-" + std::to_string(i);
      live["metadata"]["resourceVersion"] = std::to_string(i + 1);
      if (i % 100 == 0) live["data"]["mode"] = "staging";
      managed.push_back({.kind = "ConfigMap",
                         .namespace_ = "default",
                         .name = name,
                         .target_state = target.dump(),
                         .live_state = live.dump(),
                         .normalized_live_state = live.dump(),
                         .modified = i % 100 == 0});
    }
    if (!state->SetAppManagedResources("big", &managed)) std::abort();
    return c;
  }();
  return *made;
}

void BM_AppManifestsCore5000Resources(benchmark::State& state) {
  TimeRuns(state, DiffSetup().cp.KubeconfigPath(), [] {
    return std::vector<std::string>{"app", "manifests", "big", "--core"};
  });
}
BENCHMARK(BM_AppManifestsCore5000Resources)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A control plane of one application whose repository server (reached through the program's
// port forward, over TLS) validates new applications.
struct SmallCluster {
  testcp::ControlPlane cp;
  manifestpeers::RepoServer repo{{.tls = true}};
};

SmallCluster& Small() {
  static SmallCluster* made = [] {
    auto* c = new SmallCluster();
    c->cp.AddApplication("guestbook");
    if (!c->repo.Start()) std::abort();
    c->cp.AddReadyPod("vuvedu-repo-server-0", {{"app.kubernetes.io/name", "vuvedu-repo-server"}},
                      8081, c->repo.Port());
    return c;
  }();
  return *made;
}

void BM_AppListCoreSmall(benchmark::State& state) {
  TimeRuns(state, Small().cp.KubeconfigPath(), [] {
    return std::vector<std::string>{"app", "list", "--core"};
  });
}
BENCHMARK(BM_AppListCoreSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AppCreateCore(benchmark::State& state) {
  static int made = 0;
  TimeRuns(state, Small().cp.KubeconfigPath(), [&] {
    return std::vector<std::string>{"app",
                                    "create",
                                    "bench-" + std::to_string(made++),
                                    "--repo",
                                    "https://example.com/repo.git",
                                    "--path",
                                    "web",
                                    "--dest-server",
                                    "https://kubernetes.default.svc",
                                    "--dest-namespace",
                                    "default",
                                    "--core"};
  });
}
BENCHMARK(BM_AppCreateCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vuvedu::e2e
