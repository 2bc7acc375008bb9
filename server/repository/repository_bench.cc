// ListRepositories at the size of a large installation: 5,000 stored repositories, their
// connection states in a real redis-server (gzip-compressed, as core mode keeps them).
//
//   BM_ListRepositoriesWarm  every state cached; the listing runs on one core (redis-server
//                            on its own)
//   BM_ListRepositoriesCold  no state cached: every repository is tested through the test
//                            repository server on the bounded pool; "tests" counts them
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/informer.h"
#include "platform/redis/client.h"
#include "reposerver/apiclient/clientset.h"
#include "server/cache/cache.h"
#include "server/repository/repository.h"
#include "test/fakekube/server.h"
#include "test/manifestpeers/peers.h"
#include "test/redisserver/server.h"
#include "util/base64/base64.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/db/db.h"
#include "util/log/log.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::repository {
namespace {

using nlohmann::json;

// The stored objects, the settings manager, the database, the enforcer and the service are all
// given this one namespace, so what is created here is found by what reads it.
constexpr char kNs[] = "vorncd";
// The warm benchmark also compares its listing with this number, so a repository lost on the way
// stops the run instead of making it look faster.
constexpr int kRepositories = 5000;

// Builds the JSON of one Kubernetes Secret from plain values. A non-empty `type` becomes the label
// that marks the Secret as a repository; with "" the label is left out, as for the settings
// Secret.
json Secret(const std::string& name, const std::map<std::string, std::string>& data,
            const std::string& type) {
  json encoded = json::object();
  // Kubernetes carries the values under `data` in base64, so "u" is stored as "dQ==".
  for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
  json s = {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", name}, {"namespace", kNs}}},
            {"type", "Opaque"},
            {"data", encoded}};
  if (!type.empty()) s["metadata"]["labels"] = {{::vuvedu::db::kSecretTypeLabel, type}};
  return s;
}

// Everything the service needs, with `kRepositories` repositories stored: one in ten with a
// project, half with a password of their own.
struct Env {
  // The member initializers have already run here, so `settings` and `db` hold their client before
  // the objects they read are created. A step that fails throws, and no benchmark then runs on
  // half an environment.
  Env() {
    log::SetLevel(log::Level::kError);
    json cm = {
        {"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata",
         {{"name", ::vuvedu::settings::kConfigMapName},
          {"namespace", kNs},
          {"labels", {{::vuvedu::settings::kPartOfLabel, ::vuvedu::settings::kPartOfValue}}}}},
        {"data", json::object()}};
    kube.api().Create(cm);
    kube.api().Create(Secret(::vuvedu::settings::kSecretName, {{"server.secretkey", "k"}}, ""));
    // The index in the path keeps every URL distinct, while `i % 50` spreads them over 50
    // organisations of 100 repositories each: 57 becomes "org7/repo-57.git".
    for (int i = 0; i < kRepositories; ++i) {
      std::map<std::string, std::string> data = {{"url", "https://git.example.com/org" +
                                                             std::to_string(i % 50) + "/repo-" +
                                                             std::to_string(i) + ".git"}};
      // Multiples of ten are even, so the 500 repositories with a project are among the 2,500 with
      // a password.
      if (i % 10 == 0) data["project"] = "team";
      if (i % 2 == 0) data.insert({{"username", "u"}, {"password", "p"}});
      kube.api().Create(Secret("repo-" + std::to_string(i), data, "repository"));
    }
    auto redis_server = testredis::Server::Start({});
    if (!redis_server) throw std::runtime_error(redis_server.error().message());
    // The member takes over the server, which must keep running after the constructor for as long
    // as the cache is used.
    redis = std::move(*redis_server);
    platform::redis::Options options;
    options.addr = redis->addr();
    auto client = ::vuvedu::cache::NewRedisCache(std::make_shared<platform::redis::Client>(options),
                                                 std::chrono::hours(1),
                                                 ::vuvedu::cache::RedisCompressionType::kGZip);
    // The caches are nested: the Redis client at the bottom, the general cache around it, then the
    // application state cache, and the server's cache on top, which the service and the benchmarks
    // share.
    cache = server::cache::NewCache(::vuvedu::cache::appstate::NewCache(
                                        ::vuvedu::cache::NewCache(client), std::chrono::hours(1)),
                                    ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    if (!repo_server.Start()) throw std::runtime_error("the repository server did not start");
    enf = rbac::NewEnforcer(nullptr, kNs, rbac::kConfigMapName);
    // The subject "admin" may get every repository. The context below carries that subject, so the
    // listing filters nothing out and its full size can be checked.
    if (!enf->SetUserPolicy("p, admin, repositories, get, *, allow\n")) {
      throw std::runtime_error("the policy did not load");
    }
    claims = rbac::NewRBACPolicyEnforcer(enf.get(), nullptr);
    // The enforcer and the claims policy refer to each other, so the function can be installed
    // once both exist.
    enf->SetClaimsEnforcerFunc(claims->Func());
    apps = std::make_unique<kube::SharedIndexInformer>(
        kube::NewListWatch(kube.Client()->Resource({"dovivudu.re", "v1alpha1", "applications"})),
        std::chrono::nanoseconds(0));
    service = std::make_unique<Server>(reposerver::apiclient::NewRepoServerClientset(
                                           repo_server.Address(), 0, {.disable_tls = true}),
                                       &db, enf.get(), cache,
                                       apps->MakeLister({"dovivudu.re", "applications"}), nullptr,
                                       &settings, kNs, false);
    // The claims go straight into the context, so calls run as "admin" without a login or a token.
    ctx = context::WithValue(context::Background(), ::vuvedu::session::kClaimsKey,
                             json{{"sub", "admin"}, {"iss", "vuvedu"}});
  }

  // Declaration order matters from here on: `settings` and `db` call `kube.Client()` in their
  // initializers, and `settings` takes `background`, so those two must come first.
  fakekube::Server kube{{.in_process = true}};
  context::Context background;
  ::vuvedu::settings::SettingsManager settings{background, kube.Client(), kNs};
  ::vuvedu::db::VornDB db{kNs, settings, kube.Client()};
  std::unique_ptr<testredis::Server> redis;
  std::shared_ptr<server::cache::Cache> cache;
  manifestpeers::RepoServer repo_server;
  std::shared_ptr<rbac::Enforcer> enf;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims;
  std::unique_ptr<kube::SharedIndexInformer> apps;
  // Declared after the database, settings, enforcer and cache it is handed, and therefore
  // destroyed before them; moving it up would leave it with dangling pointers during teardown.
  std::unique_ptr<Server> service;
  context::Context ctx;
};

// The processor time of the whole process (every thread), in milliseconds.
double ProcessCPUMillis() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time are added, seconds and microseconds apart. With 1.25 s of user and 0.5 s
  // of system time this is 1 * 1e3 + 750000 / 1e3 = 1750.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The calling thread, and the threads it starts, on one core.
void PinToOneCore() {
  // The mask holds the core the caller happens to be on. Threads and processes that already run
  // keep their own mask, which is why the benchmarks call this after `Env` has started
  // redis-server.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Fills the cache by hand, checks one listing, and then times further ones.
void BM_ListRepositoriesWarm(benchmark::State& state) {
  Env env;
  // The states as an earlier listing left them.
  auto stored = env.db.ListRepositories(env.ctx);
  if (!stored) {
    state.SkipWithError(stored.error().message().c_str());
    return;
  }
  const v1alpha1::ConnectionState ok{.status = "Successful",
                                     .modified_at = std::chrono::system_clock::now()};
  // A state is kept under URL and project together, so both are taken from the stored record; a
  // wrong project would turn the later read into a miss and cause a real test.
  for (const auto& r : *stored) {
    if (!env.cache->SetRepoConnectionState(r.repo, r.project, &ok)) {
      state.SkipWithError("the cache did not take a state");
      return;
    }
  }
  // An untimed listing proves the setup first, because the timed loop does not look at its
  // results.
  auto warm = env.service->ListRepositories(env.ctx, {});
  if (!warm || warm->items.size() != static_cast<size_t>(kRepositories)) {
    state.SkipWithError("the warm-up listing failed");
    return;
  }
  // Taken before the loop, so that "tests" counts the timed listings alone; it stays 0 as long as
  // every state comes from the cache.
  const size_t tested = env.repo_server.Received().tested.size();
  PinToOneCore();
  // Read after the setup, which would otherwise be charged to the listings.
  const double cpu = ProcessCPUMillis();
  for (auto _ : state) {
    auto list = env.service->ListRepositories(env.ctx, {});
    benchmark::DoNotOptimize(list);
  }
  // What the listing cost the process, all its threads together: the figure that a loaded
  // machine does not inflate.
  state.counters["process_cpu_ms"] =
      (ProcessCPUMillis() - cpu) / static_cast<double>(state.iterations());
  state.counters["repositories"] = static_cast<double>(warm->items.size());
  state.counters["tests"] = static_cast<double>(env.repo_server.Received().tested.size() - tested);
}
// Wall-clock time is used because the main thread's processor time would miss work done on other
// threads.
BENCHMARK(BM_ListRepositoriesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a warm listing: the storage's listing, and the cached states read in one batch
// (argument 0, as the listing reads them) or one GET per repository on a pool of that many.
void BM_StorageListing(benchmark::State& state) {
  // The database is called directly here, so no connection state has to be cached first.
  Env env;
  PinToOneCore();
  const double cpu = ProcessCPUMillis();
  for (auto _ : state) {
    auto list = env.db.ListRepositories(env.ctx);
    benchmark::DoNotOptimize(list);
  }
  state.counters["process_cpu_ms"] =
      (ProcessCPUMillis() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StorageListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The keys are made-up URLs, unrelated to the stored repositories: this measures the cache alone,
// and needs the same URLs written first and read back in the loop.
void BM_CachedStates(benchmark::State& state) {
  Env env;
  const v1alpha1::ConnectionState ok{.status = "Successful"};
  for (int i = 0; i < kRepositories; ++i) {
    env.cache->SetRepoConnectionState("https://r/" + std::to_string(i), "", &ok);
  }
  // The batch takes its keys ready-made, so they are built once outside the timing.
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < kRepositories; ++i) keys.emplace_back("https://r/" + std::to_string(i), "");
  PinToOneCore();
  const double cpu = ProcessCPUMillis();
  for (auto _ : state) {
    // The argument selects the way of reading: 0 makes one call for all 5,000 keys, while 1 makes
    // 5,000 calls one after another through a pool of one.
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(env.cache->GetRepoConnectionStates(keys));
      continue;
    }
    (void)engine::kubectl::RunAllAsync(
        kRepositories,
        [&](int i) -> errors::Status {
          auto got = env.cache->GetRepoConnectionState("https://r/" + std::to_string(i), "");
          benchmark::DoNotOptimize(got);
          // Each task reports success whatever the read returned, so every key is asked for.
          return {};
        },
        static_cast<int>(state.range(0)));
  }
  state.counters["process_cpu_ms"] =
      (ProcessCPUMillis() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CachedStates)
    ->Arg(0)
    ->Arg(1)
    ->Arg(kConnectionStateParallelism)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One connection test after another: a client opened, the test asked, the client closed.
void BM_TestRepo(benchmark::State& state) {
  Env env;
  // The stored URLs have a number after "org" and after "repo", so this one matches none of them.
  const v1alpha1::Repository repo{.repo = "https://git.example.com/org/repo.git"};
  for (auto _ : state) {
    auto st = env.service->TestRepo(env.ctx, repo);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_TestRepo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round starts from an emptied Redis. `Env` lives through all rounds, so both totals grow
// together: two rounds over 5,000 repositories should end with 10,000 listed and 10,000 tested.
void BM_ListRepositoriesCold(benchmark::State& state) {
  Env env;
  size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Done with the clock stopped, as the flush is no part of a listing. Were states to survive
    // it, the second round would send fewer tests and the comparison at the end would report it.
    env.redis->Cli({"FLUSHALL"});
    state.ResumeTiming();
    auto list = env.service->ListRepositories(env.ctx, {});
    // A failed listing adds nothing, so any tests it did send show up as a difference below.
    if (list) listed += list->items.size();
    benchmark::DoNotOptimize(list);
  }
  const size_t tested = env.repo_server.Received().tested.size();
  state.counters["repositories"] = static_cast<double>(listed);
  state.counters["tests"] = static_cast<double>(tested);
  if (tested != listed) state.SkipWithError("a connection test was skipped or repeated");
}
// The number of rounds is fixed, since each one costs thousands of connection tests.
BENCHMARK(BM_ListRepositoriesCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace vuvedu::server::repository
