// Manifest cache entries of 5,000 objects: the key, the entry hash, the encoding, and a set and
// get through a real redis-server (which hash the entry on both sides).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/redis/client.h"
#include "reposerver/cache/cache.h"
#include "test/redisserver/server.h"
#include "util/cache/redis.h"
#include "util/hash/hash.h"

namespace vuvedu::reposerver::cache {
namespace {

using namespace std::chrono_literals;

// Times the work behind one manifest cache entry, first in separate pieces and then end to end.
// The fixtures Manifest, Entry, Cluster and Source feed fixed input to the benchmarks, which reach
// the cache code through its free key, JSON and hash functions. The last benchmark instead starts
// a server and drives a Cache object against it. Entry is built once and shared read-only, so its
// construction stays outside the timed loops.
constexpr int kObjects = 5000;

// Doubled braces are fmt's escape for literal ones, and {0} is replaced by `i` each time it
// occurs. For i = 7 the object is named web-7 and its image tag is 1.7.0, so no two manifests are
// equal.
std::string Manifest(int i) {
  return fmt::format(
      R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"labels":{{"app.kubernetes.io/instance":"guestbook","tier":"web-{0}"}},"name":"web-{0}","namespace":"apps"}},"spec":{{"replicas":3,"selector":{{"matchLabels":{{"app":"web-{0}"}}}},"template":{{"metadata":{{"labels":{{"app":"web-{0}"}}}},"spec":{{"containers":[{{"image":"registry.example.com/team/web:1.{0}.0","name":"web","ports":[{{"containerPort":8080,"protocol":"TCP"}}],"resources":{{"limits":{{"cpu":"500m","memory":"256Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}}}}]}}}}}}}})",
      i);
}

const CachedManifestResponse& Entry() {
  static const CachedManifestResponse entry = [] {
    CachedManifestResponse e;
    e.manifest_response.emplace();
    e.manifest_response->manifests.reserve(kObjects);
    for (int i = 0; i < kObjects; ++i) e.manifest_response->manifests.push_back(Manifest(i));
    e.manifest_response->namespace_ = "apps";
    e.manifest_response->server = "https://kubernetes.default.svc";
    e.manifest_response->revision = std::string(40, 'a');
    e.manifest_response->source_type = "Kustomize";
    return e;
  }();
  return entry;
}

// The list is rebuilt on each call and is not in string order: group10 comes after group2 here but
// sorts before it, so the sorting done for the key has real work.
class Cluster final : public ClusterRuntimeInfo {
 public:
  std::vector<std::string> GetApiVersions() const override {
    std::vector<std::string> out;
    for (int i = 0; i < 60; ++i) out.push_back(fmt::format("group{}.example.com/v1", i));
    return out;
  }
  std::string GetKubeVersion() const override { return "v1.30.2"; }
};

v1alpha1::ApplicationSource Source() {
  v1alpha1::ApplicationSource source{.repo_url = "https://github.com/org/repo",
                                     .path = "apps/guestbook",
                                     .target_revision = "main"};
  source.kustomize.emplace();
  return source;
}

// The loop also pays for building the revision string and, through the cluster, the API version
// list.
void BM_ManifestKey(benchmark::State& state) {
  auto source = Source();
  Cluster cluster;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ManifestCacheKey(std::string(40, 'a'), source, {}, &cluster, "apps",
                                              "app.kubernetes.io/instance", "guestbook", nullptr,
                                              ""));
  }
}
BENCHMARK(BM_ManifestKey);

void BM_EntryEncode(benchmark::State& state) {
  const auto& entry = Entry();
  size_t bytes = 0;
  for (auto _ : state) {
    // The fixed hash has 12 characters, the length of a real entry hash, so the text is as long as
    // a stored one.
    auto text = CachedManifestResponseJSON(entry, "uNUGgS8ITWY=");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Each iteration encodes the same entry, so the last size times the iteration count is the
  // total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EntryEncode)->Unit(benchmark::kMillisecond);

void BM_EntryHash(benchmark::State& state) {
  const auto& entry = Entry();
  for (auto _ : state) benchmark::DoNotOptimize(GenerateCacheEntryHash(entry));
}
BENCHMARK(BM_EntryHash)->Unit(benchmark::kMillisecond);

// The hash alone, over the text the entry hash covers.
void BM_EntryFNV(benchmark::State& state) {
  // Encoded before the loop, with the empty hash field that the entry hash is computed over.
  std::string text = CachedManifestResponseJSON(Entry(), "");
  for (auto _ : state) benchmark::DoNotOptimize(hash::FNVa64(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EntryFNV)->Unit(benchmark::kMillisecond);

// Locals are destroyed in reverse order, so the cache and client go before the server they talk
// to.
void BM_SetGetRoundTrip(benchmark::State& state) {
  auto server = testredis::Server::Start({});
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  auto redis = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  // No compression, so its cost stays out of the measured time.
  auto shared = sharedcache::NewCache(
      sharedcache::NewRedisCache(redis, 24h, sharedcache::RedisCompressionType::kNone));
  Cache cache(shared, 24h, 3min, 10s);
  auto source = Source();
  Cluster cluster;
  const auto& entry = Entry();
  std::string revision(40, 'a');
  for (auto _ : state) {
    // The arguments that form the key must match those of the get below, or the get misses.
    auto set = cache.SetManifests(revision, source, {}, &cluster, "apps", "",
                                  "app.kubernetes.io/instance", "guestbook", &entry, nullptr, "");
    CachedManifestResponse back;
    auto get = cache.GetManifests(revision, source, {}, &cluster, "apps", "",
                                  "app.kubernetes.io/instance", "guestbook", &back, nullptr, "");
    // A miss counts as a failure too. SkipWithError does not leave a range-based loop by itself,
    // hence the return.
    if (!set || !get) {
      state.SkipWithError("round trip failed");
      return;
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SetGetRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::reposerver::cache
