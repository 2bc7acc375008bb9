// Round trips of application state through a real redis-server with gzip: a 5,000-resource
// managed-resources list and a 20,000-node tree in shards. Encoding, transfer and decoding
// are measured apart; bytes are those of the JSON text.
#include <benchmark/benchmark.h>

#include <atomic>

#include "pkg/codec/value.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/redis.h"
#include "util/cache/redis_hook.h"
#include "util/gzip/gzip.h"

namespace vuvedu::cache::appstate {
namespace {

using v1alpha1::ApplicationTree;
using v1alpha1::ResourceDiff;

// The doubled braces come out as single ones; {0} is the index and {1} lands inside the container
// object, right after its resources. So `extra` must be empty or start with a comma, or the text
// stops being valid JSON.
std::string Manifest(int i, const char* extra) {
  return fmt::format(
      R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"labels":{{"app.kubernetes.io/instance":"guestbook","tier":"web-{0}"}},"name":"web-{0}","namespace":"apps","annotations":{{"zuzure.redodire.re/tracking-id":"guestbook:apps/Deployment:apps/web-{0}"}}}},"spec":{{"replicas":3,"selector":{{"matchLabels":{{"app":"web-{0}"}}}},"template":{{"metadata":{{"labels":{{"app":"web-{0}"}}}},"spec":{{"containers":[{{"image":"registry.example.com/team/web:1.{0}.0","name":"web","ports":[{{"containerPort":8080,"protocol":"TCP"}}],"resources":{{"limits":{{"cpu":"500m","memory":"256Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}}{1}}}]}}}}}}}})",
      i, extra);
}

// Every entry carries four manifests: the live pair has one more field than the target pair, so
// the two sides differ as they would after defaulting in a cluster.
std::vector<ResourceDiff> Diffs(int n) {
  std::vector<ResourceDiff> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    ResourceDiff d;
    d.group = "apps";
    d.kind = "Deployment";
    d.namespace_ = "apps";
    d.name = "web-" + std::to_string(i);
    d.target_state = Manifest(i, "");
    d.live_state = Manifest(i, R"(,"terminationMessagePath":"/dev/termination-log")");
    d.normalized_live_state = d.live_state;
    d.predicted_live_state = d.target_state;
    d.resource_version = std::to_string(100000 + i);
    // True for 0, 7, 14 and so on, which makes 715 of 5000 entries modified.
    d.modified = i % 7 == 0;
    out.push_back(std::move(d));
  }
  return out;
}

// Builds nodes only, with no orphaned nodes or hosts, so the number of shards depends on `n` and
// the shard size alone.
ApplicationTree Tree(int n) {
  ApplicationTree t;
  t.nodes.reserve(n);
  for (int i = 0; i < n; ++i) {
    v1alpha1::ResourceNode node;
    // Two of three nodes are Pods in the empty group, the third a ReplicaSet in "apps". The
    // modulus in the uid holds its last group at four hex digits after the zeros: i = 255 ends in
    // 0000000000ff.
    node.resource_ref = {
        .group = i % 3 ? "" : "apps",
        .version = "v1",
        .kind = i % 3 ? "Pod" : "ReplicaSet",
        .namespace_ = "apps",
        .name = "web-" + std::to_string(i),
        .uid = fmt::format("5f1c{:08x}-0000-4000-8000-00000000{:04x}", i, i % 65536)};
    // Integer division gives ten neighbouring nodes the same parent: nodes 0 to 9 name web-0,
    // nodes 10 to 19 name web-1.
    node.parent_refs.push_back({.group = "apps",
                                .kind = "Deployment",
                                .namespace_ = "apps",
                                .name = "web-" + std::to_string(i / 10)});
    node.info.push_back({"Status Reason", "Running"});
    node.resource_version = std::to_string(200000 + i);
    node.images.push_back("registry.example.com/team/web:1." + std::to_string(i % 50) + ".0");
    node.health = v1alpha1::HealthStatus{.status = "Healthy"};
    t.nodes.push_back(std::move(node));
  }
  return t;
}

// Counts the commands sent, through the metrics hook.
class Counter : public MetricsRegistry {
 public:
  void IncRedisRequest(bool) override { ++requests; }
  void ObserveRedisRequestDuration(Duration) override {}
  // Atomic, so that reading it from the benchmark is well defined whichever thread the client runs
  // the hook on.
  std::atomic<int64_t> requests = 0;
};

// Members are destroyed in reverse order, so the server goes last, after the cache and the client
// that talk to it.
struct Env {
  std::unique_ptr<testredis::Server> server;
  std::shared_ptr<platform::redis::Client> redis;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<Cache> state;

  // A constructor has no status to return, and no benchmark that uses this could run without a
  // server, so a failed start ends the process.
  Env() {
    auto s = testredis::Server::Start({});
    if (!s) {
      fmt::print(stderr, "{}\n", s.error().message());
      std::abort();
    }
    server = std::move(*s);
    redis =
        std::make_shared<platform::redis::Client>(platform::redis::Options{.addr = server->addr()});
    // Installed before the cache gets the client, so commands are counted from the first one the
    // cache sends.
    CollectMetrics(*redis, counter);
    state = NewCache(
        cache::NewCache(NewRedisCache(redis, std::chrono::hours(1), RedisCompressionType::kGZip)),
        std::chrono::hours(1));
  }
};

// The static is built on the first call, so a run filtered to the encoding and decoding benchmarks
// starts no server. Later callers share the same server, keys and counter.
Env& SharedEnv() {
  static Env env;
  return env;
}

// Encoding as the cache does it: into a buffer the thread keeps between values.
void BM_DiffsEncode(benchmark::State& state) {
  auto diffs = Diffs(5000);
  std::string json;
  for (auto _ : state) {
    // Clearing drops the text but keeps the capacity, so after the first iteration the buffer no
    // longer has to grow.
    json.clear();
    codec::AppendValueJSON(diffs, &json);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_DiffsEncode)->Unit(benchmark::kMillisecond);

// The argument is the gzip level: the one the Redis client uses against level 6. Both the encoding
// and the compression are timed.
void BM_DiffsEncodeGzip(benchmark::State& state) {
  auto diffs = Diffs(5000);
  std::string json;
  size_t zipped = 0;
  for (auto _ : state) {
    json.clear();
    codec::AppendValueJSON(diffs, &json);
    json.push_back('\n');
    std::string gz = gzip::Compress(json, static_cast<int>(state.range(0)));
    zipped = gz.size();
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
  // Both counters are in units of 1,000,000 bytes and describe one list, not the sum over the
  // iterations.
  state.counters["json_MB"] = json.size() / 1e6;
  state.counters["gzip_MB"] = zipped / 1e6;
}
BENCHMARK(BM_DiffsEncodeGzip)->Arg(kRedisGzipLevel)->Arg(6)->Unit(benchmark::kMillisecond);

// SET and GET of the already compressed value: the network and Redis alone.
void BM_DiffsTransfer(benchmark::State& state) {
  auto& env = SharedEnv();
  auto diffs = Diffs(5000);
  std::string gz = gzip::Compress(codec::ValueToJSON(diffs) + "\n", kRedisGzipLevel);
  auto ctx = context::Background();
  for (auto _ : state) {
    // This goes straight to the client, so the key has no version suffix and cannot meet an entry
    // of the cache.
    auto set = env.redis->Do(ctx, {"SET", "bench|raw", gz, "EX", "3600"});
    auto get = env.redis->Do(ctx, {"GET", "bench|raw"});
    // Only the length is compared, which keeps the check cheap. The order of the tests matters:
    // `get` is dereferenced only once it is known to hold a reply.
    if (!set || !get || get->str.size() != gz.size()) state.SkipWithError("transfer failed");
  }
  // Compressed bytes here, unlike the other benchmarks, and twice, since each iteration sends the
  // value and fetches it again.
  state.SetBytesProcessed(state.iterations() * gz.size() * 2);
}
BENCHMARK(BM_DiffsTransfer)->Unit(benchmark::kMillisecond);

void BM_DiffsDecode(benchmark::State& state) {
  std::string json = codec::ValueToJSON(Diffs(5000)) + "\n";
  std::string gz = gzip::Compress(json, kRedisGzipLevel);
  std::string plain;
  for (auto _ : state) {
    // A new list for every iteration, so allocating and freeing 5000 records is part of the time;
    // `plain` outside the loop keeps its buffer instead.
    std::vector<ResourceDiff> back;
    if (!gzip::DecompressInto(gz, &plain) || !codec::ValueFromJSON(plain, back)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_DiffsDecode)->Unit(benchmark::kMillisecond);

// The whole path: SetAppManagedResources then GetAppManagedResources.
void BM_DiffsRoundTrip(benchmark::State& state) {
  auto& env = SharedEnv();
  auto diffs = Diffs(5000);
  for (auto _ : state) {
    // The first call sorts `diffs` in place by full name, which puts web-10 before web-2. Later
    // iterations hand over a list that is already sorted.
    if (!env.state->SetAppManagedResources("guestbook", &diffs)) state.SkipWithError("set failed");
    std::vector<ResourceDiff> back;
    if (!env.state->GetAppManagedResources("guestbook", &back) || back.size() != diffs.size()) {
      state.SkipWithError("get failed");
    }
  }
}
BENCHMARK(BM_DiffsRoundTrip)->Unit(benchmark::kMillisecond);

void BM_TreeEncodeGzip(benchmark::State& state) {
  auto tree = Tree(20000);
  // Split before the loop, so the time covers encoding and compressing but not the sharding.
  auto shards = tree.GetShards(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset for each pass, so it ends as the size of one whole tree and can be multiplied by the
    // iterations below.
    bytes = 0;
    for (const auto& shard : shards) {
      std::string json = codec::ValueToJSON(shard) + "\n";
      bytes += json.size();
      benchmark::DoNotOptimize(gzip::Compress(json, kRedisGzipLevel));
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["shards"] = static_cast<double>(shards.size());
}
// 0 keeps the tree in one piece; 1000 entries a shard cut the 20,000 nodes into 20.
BENCHMARK(BM_TreeEncodeGzip)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// Follows the reading side of the cache: every shard is unpacked and decoded by itself, then
// merged into one tree. The compressed shards are prepared outside the timed loop.
void BM_TreeDecode(benchmark::State& state) {
  auto tree = Tree(20000);
  std::vector<std::string> zipped;
  size_t bytes = 0;
  for (const auto& shard : tree.GetShards(state.range(0))) {
    std::string json = codec::ValueToJSON(shard) + "\n";
    bytes += json.size();
    zipped.push_back(gzip::Compress(json, kRedisGzipLevel));
  }
  for (auto _ : state) {
    ApplicationTree merged;
    for (const auto& gz : zipped) {
      ApplicationTree shard;
      auto plain = gzip::Decompress(gz);
      if (!plain || !codec::ValueFromJSON(*plain, shard)) state.SkipWithError("decode failed");
      merged.Merge(shard);
    }
    benchmark::DoNotOptimize(merged);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_TreeDecode)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The whole path for a sharded tree, with the commands per shard write counted.
void BM_TreeRoundTrip(benchmark::State& state) {
  auto& env = SharedEnv();
  // The environment is shared, so the size stays set after this run; each run sets its own before
  // it writes.
  env.state->set_tree_shard_size(state.range(0));
  auto tree = Tree(20000);
  int64_t shards = static_cast<int64_t>(tree.GetShards(state.range(0)).size());
  int64_t set_requests = 0;
  for (auto _ : state) {
    // The counter is read right before and after the write, so the commands of the read below stay
    // out. With 20 shards at one command each, the difference is 21, less one is 20, and the ratio
    // reported is 1.
    int64_t before = env.counter->requests;
    if (!env.state->SetAppResourcesTree("guestbook", &tree)) state.SkipWithError("set failed");
    set_requests = env.counter->requests - before - 1;  // less the change announcement
    ApplicationTree back;
    if (!env.state->GetAppResourcesTree("guestbook", &back) || back.nodes.size() != 20000) {
      state.SkipWithError("get failed");
    }
  }
  state.counters["shards"] = static_cast<double>(shards);
  state.counters["requests_per_shard_write"] = static_cast<double>(set_requests) / shards;
}
BENCHMARK(BM_TreeRoundTrip)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuvedu::cache::appstate
