// In-memory stand-ins for the metrics server's sources, for its tests and benchmarks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/metrics/metrics.h"

namespace vuvedu::controller::metrics::fakes {

// Ignores the selector and returns the whole list, or an error once `fail` is set. The items are
// shared pointers, so a list already returned stays valid after a later Add.
class Apps : public ApplicationLister {
 public:
  errors::Result<std::vector<std::shared_ptr<const v1alpha1::Application>>> List(
      const kube::Selector&) const override {
    if (fail) return errors::Fail("the informer is gone");
    return items;
  }
  void Add(v1alpha1::Application app) {
    items.push_back(std::make_shared<const v1alpha1::Application>(std::move(app)));
  }
  std::vector<std::shared_ptr<const v1alpha1::Application>> items;
  bool fail = false;
};

class Clusters : public db::ClusterGetter {
 public:
  errors::Result<v1alpha1::Cluster> GetCluster(const context::Context&,
                                               const std::string& server) override {
    auto it = by_server.find(server);
    if (it == by_server.end()) {
      return errors::Fail(
          errors::Error(errors::Code::kNotFound, fmt::format("cluster {:?} not found", server)));
    }
    return it->second;
  }
  // Scans the map because several servers may carry one name; no match gives an empty list, not an
  // error.
  errors::Result<std::vector<std::string>> GetClusterServersByName(
      const context::Context&, const std::string& name) override {
    std::vector<std::string> servers;
    for (const auto& [server, c] : by_server) {
      if (c.name == name) servers.push_back(server);
    }
    return servers;
  }
  // The key is read before the move assignment empties `c`. Adding the same server again replaces
  // the earlier cluster.
  void Add(v1alpha1::Cluster c) { by_server[c.server] = std::move(c); }
  v1alpha1::ClusterList List() const {
    v1alpha1::ClusterList list;
    for (const auto& [server, c] : by_server) list.items.push_back(c);
    return list;
  }
  std::map<std::string, v1alpha1::Cluster> by_server;
};

// The collector reads this from its refresh thread as well, so a test that changes `infos` while a
// collector is running must hold `mu`.
class ClustersInfo : public HasClustersInfo {
 public:
  std::vector<engine::cache::ClusterInfo> GetClustersInfo() override {
    std::lock_guard lock(mu);
    return infos;
  }
  std::mutex mu;
  std::vector<engine::cache::ClusterInfo> infos;
};

}  // namespace vuvedu::controller::metrics::fakes
