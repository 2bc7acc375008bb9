// The live state cache's handlers: the resource information and update handlers per watch event
// on one core, and three synthetic clusters (50,000 objects) on the fake API server with the
// heap the resource information adds above the cluster caches and a burst of 10,000 watch
// events through the whole pipeline.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "controller/cache/internal.h"
#include "test/fakekube/server.h"
#include "util/db/db.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::controller::cache {
namespace {

using engine::cache::NamespaceResources;
using engine::cache::Resource;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kNs[] = "vorncd";

size_t HeapInUse() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

json Obj(const std::string& api, const std::string& kind, const std::string& ns,
         const std::string& name, const json& owner = nullptr) {
  json o = {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  if (!owner.is_null()) {
    o["metadata"]["ownerReferences"] = json::array({{{"apiVersion", owner["apiVersion"]},
                                                     {"kind", owner["kind"]},
                                                     {"name", owner["metadata"]["name"]},
                                                     {"uid", owner["metadata"]["uid"]}}});
  }
  return o;
}

json Deployment(const std::string& ns, const std::string& name) {
  json d = Obj("apps/v1", "Deployment", ns, name);
  d["metadata"]["labels"]["app.kubernetes.io/instance"] = name;
  d["metadata"]["annotations"]["deployment.kubernetes.io/revision"] = "2";
  d["metadata"]["generation"] = 1;
  d["spec"] = {{"replicas", 2},
               {"selector", {{"matchLabels", {{"app", name}}}}},
               {"template",
                {{"metadata", {{"labels", {{"app", name}}}}},
                 {"spec", {{"containers", {{{"name", "web"}, {"image", "web:1"}}}}}}}}};
  d["status"] = {{"observedGeneration", 1},
                 {"replicas", 2},
                 {"updatedReplicas", 2},
                 {"readyReplicas", 2},
                 {"availableReplicas", 2}};
  return d;
}

json Pod(const std::string& ns, const std::string& name, const json& owner) {
  json p = Obj("v1", "Pod", ns, name, owner);
  p["spec"] = {{"nodeName", "node-1"},
               {"containers",
                {{{"name", "web"},
                  {"image", "web:1"},
                  {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "64Mi"}}}}}}}}};
  p["status"] = {{"phase", "Running"},
                 {"containerStatuses",
                  {{{"name", "web"},
                    {"ready", true},
                    {"restartCount", 0},
                    {"state", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}}}}}};
  return p;
}

// The settings side: a fake API server with the service's config map and secret.
struct Control {
  explicit Control(bool ignore_updates) {
    server.api().Create(
        {{"apiVersion", "v1"},
         {"kind", "ConfigMap"},
         {"metadata",
          {{"name", settings::kConfigMapName},
           {"namespace", kNs},
           {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}},
         {"data",
          {{"application.resourceTrackingMethod", "label"},
           {"resource.ignoreResourceUpdatesEnabled", ignore_updates ? "true" : "false"}}}});
    server.api().Create({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", settings::kSecretName}, {"namespace", kNs}}},
                         {"type", "Opaque"},
                         {"data", {{"server.secretkey", "c2ln"}}}});
  }
  fakekube::Server server;
  context::Context ctx;
  settings::SettingsManager settings{ctx, server.Client(), kNs};
  db::VornDB db{kNs, settings, server.Client()};
  sharding::ClusterSharding shards;
};

// A resource record as the cluster cache makes it.
std::shared_ptr<Resource> Record(const json& object, engine::cache::PopulatedInfo info) {
  auto r = std::make_shared<Resource>();
  const json& m = object["metadata"];
  r->ref = {object["kind"],     m["namespace"],       m["name"],
            m.value("uid", ""), object["apiVersion"], m.value("resourceVersion", "")};
  if (m.contains("ownerReferences")) {
    for (const auto& o : m["ownerReferences"]) {
      r->owner_refs.push_back({o["apiVersion"], o["kind"], o["name"], o["uid"], {}, {}});
    }
  }
  r->info = std::move(info.info);
  return r;
}

// The resource information and update handlers for 10,000 watch events (a third each tracked
// Deployments, Pods two owners below them, untracked ConfigMaps) on this thread alone.
// Argument: whether ignore-resource-updates (and so the manifest hash) is on.
void BM_HandlersPerEvent(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  Control control(state.range(0) != 0);
  std::atomic<int64_t> told = 0;
  auto live = std::make_unique<liveStateCache>(
      &control.db, nullptr, &control.settings, nullptr,
      [&](const std::map<std::string, bool>&, const engine::cache::ObjectRef&) { ++told; },
      &control.shards, vorn::NewResourceTracking());
  if (auto st = live->Init(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  constexpr int kEvents = 10000;
  std::vector<json> objects;
  NamespaceResources ns;
  std::vector<std::shared_ptr<Resource>> old_records;
  const std::vector<std::string> labels = {"team"};
  for (int i = 0; static_cast<int>(objects.size()) < kEvents; ++i) {
    auto name = "app" + std::to_string(i);
    json d = Deployment("bench", name);
    d["metadata"]["uid"] = name + "-d";
    json rs = Obj("apps/v1", "ReplicaSet", "bench", name + "-rs", d);
    rs["metadata"]["uid"] = name + "-rs";
    json p = Pod("bench", name + "-p", rs);
    p["metadata"]["uid"] = name + "-p";
    json cm = Obj("v1", "ConfigMap", "bench", name + "-cm");
    cm["data"] = {{"k", std::string(200, 'x')}};
    for (const json* o : {&d, &rs, &p, &cm}) {
      auto rec = Record(*o, live->populateResourceInfo(
                                *o, !o->at("metadata").contains("ownerReferences"), labels));
      ns[rec->GetResourceKey()] = rec;
      if (o != &rs) {
        objects.push_back(*o);
        old_records.push_back(rec);
      }
    }
  }
  objects.resize(kEvents);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      const json& o = objects[i];
      auto rec =
          Record(o, live->populateResourceInfo(o, old_records[i]->owner_refs.empty(), labels));
      live->onResourceUpdated("https://bench", rec.get(), old_records[i].get(), &ns);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kEvents), benchmark::Counter::kIsRate);
  state.counters["handler_us_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEvents) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(told.load());
}
BENCHMARK(BM_HandlersPerEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seeds about `total` objects: applications of a tracked Deployment, a ReplicaSet, 2 Pods and 2
// ConfigMaps. Returns the Deployments and Pods (as stored) for the burst.
std::vector<json> SeedCluster(fakekube::Server& server, int total) {
  std::vector<json> burst;
  for (int a = 0, made = 0; made < total; ++a, made += 6) {
    auto ns = "ns" + std::to_string(a % 20);
    auto name = "app" + std::to_string(a);
    auto d = server.api().Create(Deployment(ns, name));
    auto rs = server.api().Create(Obj("apps/v1", "ReplicaSet", ns, name + "-rs", d));
    for (int p = 0; p < 2; ++p) {
      auto pod = server.api().Create(Pod(ns, name + "-p" + std::to_string(p), rs));
      if (p == 0) burst.push_back(pod);
    }
    for (int c = 0; c < 2; ++c) {
      json cm = Obj("v1", "ConfigMap", ns, name + "-cm" + std::to_string(c));
      cm["data"] = {{"k", "v"}};
      server.api().Create(cm);
    }
    burst.push_back(d);
  }
  server.api().Compact();
  return burst;
}

// 50,000 objects over three clusters: the heap per object of plain cluster caches (kept
// manifests as the live state cache keeps them, no resource information) and of the live state
// cache, then 10,000 watch events (status changes of Deployments and Pods spread over the three
// clusters) until every one has reached the object-updated handler.
void BM_ThreeClusters(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  constexpr int kObjects = 50000;
  constexpr int kBurst = 10000;
  Control control(true);
  std::vector<std::unique_ptr<fakekube::Server>> servers;
  std::vector<std::vector<json>> burst;
  std::vector<v1alpha1::Cluster> clusters;
  for (int c = 0; c < 3; ++c) {
    servers.push_back(std::make_unique<fakekube::Server>());
    burst.push_back(SeedCluster(*servers.back(), kObjects / 3));
    v1alpha1::Cluster cluster;
    cluster.server = servers.back()->URL();
    cluster.name = fmt::format("c{}", c);
    clusters.push_back(cluster);
  }
  size_t objects = 0;
  for (auto& s : servers) {
    for (const auto* gr : {"deployments.apps", "replicasets.apps", "pods", "configmaps"}) {
      objects += s->api().Count(gr);
    }
  }

  for (auto _ : state) {
    // The cluster caches alone.
    size_t plain_bytes = 0;
    {
      size_t before = HeapInUse();
      std::vector<std::shared_ptr<engine::cache::ClusterCache>> plain;
      for (auto& s : servers) {
        plain.push_back(engine::cache::NewClusterCache(
            s->RestConfig(),
            {engine::cache::SetPopulateResourceInfoHandler([](const json& o, bool root) {
              bool tracked = root && o.contains("metadata") && o["metadata"].contains("labels");
              return engine::cache::PopulatedInfo{{}, tracked};
            })}));
        (void)plain.back()->EnsureSynced();
      }
      plain_bytes = HeapInUse() - before;
      for (auto& c : plain) c->Invalidate();
    }

    std::atomic<int64_t> told = 0;
    size_t before = HeapInUse();
    auto live = NewLiveStateCache(
        &control.db, nullptr, &control.settings, nullptr,
        [&](const std::map<std::string, bool>&, const engine::cache::ObjectRef&) { ++told; },
        &control.shards, vorn::NewResourceTracking());
    (void)live->Init();
    auto sync_start = Clock::now();
    for (const auto& c : clusters) {
      if (auto got = live->GetClusterCache(c); !got) {
        state.SkipWithError(got.error().message().c_str());
        return;
      }
    }
    double sync_s = std::chrono::duration<double>(Clock::now() - sync_start).count();
    size_t live_bytes = HeapInUse() - before;

    // The burst: status changes, each a real change of the object (and of its health's inputs
    // for Deployments).
    told = 0;
    auto start = Clock::now();
    int sent = 0;
    for (size_t i = 0; sent < kBurst; ++i) {
      for (size_t c = 0; c < servers.size() && sent < kBurst; ++c) {
        json o = burst[c][i % burst[c].size()];
        o["metadata"]["annotations"]["bench/n"] = std::to_string(i);
        servers[c]->api().Update(o);
        ++sent;
      }
    }
    double send_s = std::chrono::duration<double>(Clock::now() - start).count();
    while (told.load() < kBurst && Clock::now() - start < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double burst_s = std::chrono::duration<double>(Clock::now() - start).count();

    state.counters["objects"] = static_cast<double>(objects);
    state.counters["sync_s"] = sync_s;
    state.counters["cluster_cache_B_per_obj"] = static_cast<double>(plain_bytes) / objects;
    state.counters["live_cache_B_per_obj"] = static_cast<double>(live_bytes) / objects;
    state.counters["above_cluster_cache_B_per_obj"] =
        (static_cast<double>(live_bytes) - static_cast<double>(plain_bytes)) / objects;
    state.counters["burst_events"] = static_cast<double>(told.load());
    state.counters["burst_events_per_s"] = told.load() / burst_s;
    // How long the fake API server took to take the changes (its own bound on the rate).
    state.counters["burst_send_s"] = send_s;
  }
}
BENCHMARK(BM_ThreeClusters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vuvedu::controller::cache
