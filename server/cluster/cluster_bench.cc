// The cluster list of a large installation: 2,000 stored clusters whose information sits in a
// real Redis, listed by a caller whose rights come from a policy, over warm storage.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/redis/client.h"
#include "server/cache/cache.h"
#include "server/cluster/cluster.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/db/test_fixture.h"
#include "util/log/log.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"

namespace vuvedu::server::cluster {
namespace {

using db::testing::Env;
using db::testing::Secret;

// ServerOf and the project rule i % kProjects spread these evenly: 2000 clusters over 20 projects
// make 100 clusters in each project.
constexpr int kClusters = 2000;
constexpr int kProjects = 20;

// This URL ties the set-up together: it is the server of the stored record, the key of the cached
// information and part of the object the enforcer checks. A change here has to reach all three, or
// cached entries no longer belong to any listed cluster.
std::string ServerOf(int i) { return "https://k8s-" + std::to_string(i) + ".example.com"; }

// Everything a List needs, built once for all benchmarks of the binary.
struct Installation {
  // A failing step stores its message in `error` and returns, which leaves the members of the
  // later steps null. Users of the installation therefore look at `error` before they touch
  // anything else.
  Installation() {
    log::SetLevel(log::Level::kError);
    for (int i = 0; i < kClusters; ++i) {
      const std::string n = std::to_string(i);
      env.Seed(Secret("cluster-" + n,
                      {{"server", ServerOf(i)},
                       {"name", "c" + n},
                       {"project", "p" + std::to_string(i % kProjects)},
                       {"config", R"({"bearerToken":"t","tlsClientConfig":{"insecure":false}})"}},
                      "cluster"));
    }
    auto started = testredis::Server::Start({});
    if (!started) {
      error = started.error().message();
      return;
    }
    // The member keeps the Redis server running after the constructor, since the cache client goes
    // on using its address.
    redis = std::move(*started);
    platform::redis::Options options;
    options.addr = redis->addr();
    cache = server::cache::NewCache(
        ::vuvedu::cache::appstate::NewCache(
            ::vuvedu::cache::NewCache(::vuvedu::cache::NewRedisCache(
                std::make_shared<platform::redis::Client>(options), std::chrono::hours(1),
                ::vuvedu::cache::RedisCompressionType::kGZip)),
            std::chrono::hours(1)),
        ::vuvedu::cache::Duration(0), ::vuvedu::cache::Duration(0));
    for (int i = 0; i < kClusters; ++i) {
      v1alpha1::ClusterInfo info;
      // The values vary with the index, so the entries are not all alike: cluster 9 gets version
      // v1.30.2 (9 % 7 = 2), 409 resources and 9 applications.
      info.server_version = "v1.30." + std::to_string(i % 7);
      info.connection_state.status = "Successful";
      info.cache_info.resources_count = 400 + i;
      info.applications_count = i % 13;
      if (auto st = cache->SetClusterInfo(ServerOf(i), &info); !st) {
        error = st.error().message();
        return;
      }
    }
    // Rights by project, as an installation with teams writes them; the caller belongs to
    // every team through its groups.
    enf = rbac::NewEnforcer(nullptr, db::testing::kNs, rbac::kConfigMapName);
    std::string policy;
    for (int p = 0; p < kProjects; ++p) {
      const std::string project = "p" + std::to_string(p);
      policy += "p, role:" + project + ", clusters, get, " + project + "/*, allow\n";
      policy += "g, team-" + project + ", role:" + project + "\n";
    }
    if (auto st = enf->SetUserPolicy(policy); !st) {
      error = st.error().message();
      return;
    }
    claims_enforcer = rbac::NewRBACPolicyEnforcer(enf.get(), nullptr);
    enf->SetClaimsEnforcerFunc(claims_enforcer->Func());
    // The service keeps plain pointers to the storage and the enforcer, so both stand before it in
    // the struct and would be destroyed after it.
    service = std::make_unique<Server>(
        &env.db, enf.get(), cache,
        std::make_shared<engine::kubectl::KubectlCmd>(log::NewServiceLoggerAdapter(log::Default()),
                                                      engine::tracing::Nop()));
    nlohmann::json groups = nlohmann::json::array();
    for (int p = 0; p < kProjects; ++p) groups.push_back("team-p" + std::to_string(p));
    // No policy line names "operator", so what this caller may see comes from the groups in its
    // claims alone.
    caller = context::WithValue(env.ctx, ::vuvedu::session::kClaimsKey,
                                nlohmann::json{{"sub", "operator"}, {"groups", groups}});
    // The first listing warms the storage and proves the set-up at the same time: fewer than
    // kClusters items means that a right or a record is missing, and the benchmarks then refuse to
    // run.
    auto warm = service->List(caller, {});
    if (!warm) {
      error = warm.error().message();
    } else if (warm->items.size() < kClusters) {
      error = "listed " + std::to_string(warm->items.size()) + " clusters";
    }
  }

  Env env;
  std::unique_ptr<testredis::Server> redis;
  std::shared_ptr<server::cache::Cache> cache;
  std::shared_ptr<rbac::Enforcer> enf;
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims_enforcer;
  std::unique_ptr<Server> service;
  context::Context caller;
  std::string error;
};

Installation& Shared() {
  // Built on first use and never deleted, so the benchmarks share one installation and no
  // destructor runs at exit.
  static auto* installation = new Installation();
  return *installation;
}

// The whole call: storage listing, the rights of every cluster, the API form with its cached
// information.
void BM_List(benchmark::State& state) {
  Installation& in = Shared();
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  size_t items = 0;
  for (auto _ : state) {
    auto list = in.service->List(in.caller, {});
    // The counter reports the size of the last iteration's list, or 0 if that call failed.
    items = list ? list->items.size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["clusters"] = static_cast<double>(items);
}
// Wall-clock time is what counts here, because List spreads work over several threads and waits
// for Redis, which the CPU time of the calling thread would not show.
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();

// The enforcer's share: one check per stored cluster, as List makes them.
void BM_ListChecksOnly(benchmark::State& state) {
  Installation& in = Shared();
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  servicekit::RBAC rbac(in.enf.get());
  for (auto _ : state) {
    // Made anew in each iteration, so the cost of preparing a caller is measured once per 2000
    // checks.
    const auto caller = rbac.For(in.caller);
    int allowed = 0;
    for (int i = 0; i < kClusters; ++i) {
      allowed += caller.Enforce(
          rbac::kResourceClusters, rbac::kActionGet,
          servicekit::ProjectObject("p" + std::to_string(i % kProjects), ServerOf(i)));
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_ListChecksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The storage's share: the listing alone.
void BM_ListStorageOnly(benchmark::State& state) {
  Installation& in = Shared();
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  // This calls the storage directly with a context that has no claims, so neither rights nor
  // cached information enter the time.
  for (auto _ : state) {
    auto list = in.env.db.ListClusters(in.env.ctx);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListStorageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::server::cluster
