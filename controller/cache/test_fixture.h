// A live state cache over two fake API servers, for the tests and benchmarks of this folder: one
// holds the service's settings and cluster records, the other is the destination cluster.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller/cache/cache.h"
#include "platform/kube/dynamic.h"
#include "test/fakekube/server.h"
#include "util/db/db.h"
#include "util/settings/settings.h"

namespace vuvedu::controller::cache::testing {

inline constexpr char kNs[] = "vorncd";

inline nlohmann::json Obj(const std::string& api, const std::string& kind, const std::string& ns,
                          const std::string& name,
                          nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json o = {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  o.merge_patch(extra);
  return o;
}

// `o` with `owner` (as the server returned it, with its uid) as its only owner.
inline nlohmann::json Owned(nlohmann::json o, const nlohmann::json& owner) {
  o["metadata"]["ownerReferences"] = nlohmann::json::array({{{"apiVersion", owner["apiVersion"]},
                                                             {"kind", owner["kind"]},
                                                             {"name", owner["metadata"]["name"]},
                                                             {"uid", owner["metadata"]["uid"]}}});
  return o;
}

inline nlohmann::json Tracked(nlohmann::json o, const std::string& app) {
  o["metadata"]["labels"]["app.kubernetes.io/instance"] = app;
  return o;
}

inline bool WaitUntil(const std::function<bool()>& cond) {
  // Up to 60 s: the machine may be loaded, and the thread sanitizer slows everything down.
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What the object-updated handler was told, in order.
class Updates {
 public:
  struct Call {
    std::map<std::string, bool> apps;
    std::string kind;
    std::string name;
  };
  ObjectUpdatedFunc Handler() {
    return [this](const std::map<std::string, bool>& apps, const engine::cache::ObjectRef& ref) {
      std::lock_guard g(mu_);
      calls_.push_back({apps, ref.kind, ref.name});
    };
  }
  std::vector<Call> Of(const std::string& name) {
    std::lock_guard g(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.name == name) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Env {
  // `cm`: data of the settings config map ("vuvedu-cm").
  explicit Env(std::map<std::string, std::string> cm = {
                   {"application.resourceTrackingMethod", "label"}}) {
    control.api().Create({{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata",
                           {{"name", settings::kConfigMapName},
                            {"namespace", kNs},
                            {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}},
                          {"data", cm}});
    control.api().Create({{"apiVersion", "v1"},
                          {"kind", "Secret"},
                          {"metadata", {{"name", settings::kSecretName}, {"namespace", kNs}}},
                          {"type", "Opaque"},
                          {"data", {{"server.secretkey", "c2ln"}}}});
    cluster.server = destination.URL();
    cluster.name = "dest";
  }

  std::unique_ptr<LiveStateCache> New(sharding::ClusterShardingCache* shards,
                                      std::shared_ptr<kube::SharedIndexInformer> apps = nullptr) {
    auto c = NewLiveStateCache(&db, std::move(apps), &settings, nullptr, updates.Handler(), shards,
                               vorn::NewResourceTracking());
    auto st = c->Init();
    if (!st) ADD_FAILURE() << st.error().message();
    return c;
  }

  // Changes the destination cluster through its API, as a client would.
  kube::ResourceClient Client(const kube::GroupVersionResource& gvr, const std::string& ns) {
    return destination.Client()->Resource(gvr).Namespace(ns);
  }

  fakekube::Server control;
  fakekube::Server destination;
  context::Context ctx;
  settings::SettingsManager settings{ctx, control.Client(), kNs};
  db::VornDB db{kNs, settings, control.Client()};
  sharding::ClusterSharding shards;  // every cluster is handled
  v1alpha1::Cluster cluster;
  Updates updates;
};

}  // namespace vuvedu::controller::cache::testing
