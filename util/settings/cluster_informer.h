// An indexed cache of the stored clusters: cluster secrets, converted to cluster records as they
// enter the cache, found by server URL or by name without listing or converting on each request.
//
//   auto informer = settings::NewClusterInformer(client, "vorncd");
//   std::thread runner([&] { (*informer)->Run(ctx); });
//   kube::WaitForCacheSync(ctx, {&(*informer)->Informer()});
//   auto cluster = (*informer)->GetClusterByURL("https://prod.example.com/");
//
// The settings manager runs one and hands it out (GetClusterInformer). A secret that does not
// convert stays in the cache as a secret: no lookup finds it, and ListClusters fails until it
// is mended or removed. The local cluster is never in the cache. Lookups may be called from
// any thread and return copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/kube/informer.h"

namespace vuvedu::settings {

using application::v1alpha1::Cluster;

class ClusterInformer {
 public:
  // The informer, with its indexes and transform; not started.
  ClusterInformer(std::shared_ptr<kube::DynamicClient> client, const std::string& namespace_);

  kube::SharedIndexInformer& Informer() { return *informer_; }
  const std::shared_ptr<kube::SharedIndexInformer>& SharedInformer() const { return informer_; }
  void Run(const context::Context& ctx) { informer_->Run(ctx); }
  bool HasSynced() const { return informer_->HasSynced(); }

  // A copy of the cluster with that server (trailing "/" ignored). Errors: "cluster %q not found
  // in cache", "failed to query cluster cache by URL: ...".
  errors::Result<Cluster> GetClusterByURL(const std::string& server) const;
  // The servers of the clusters with that name (empty when none).
  errors::Result<std::vector<std::string>> GetClusterServersByName(const std::string& name) const;
  // Copies of all stored clusters; fails when the cache holds a secret that did not convert.
  errors::Result<std::vector<Cluster>> ListClusters() const;

  // The cache form of a cluster secret (a "Cluster" object with the record), or the secret
  // itself when it does not convert.
  static errors::Result<nlohmann::json> Transform(nlohmann::json object);

 private:
  std::shared_ptr<kube::SharedIndexInformer> informer_;
};

// Builds the informer. Error: "failed to set transform on cluster informer: ...".
errors::Result<std::unique_ptr<ClusterInformer>> NewClusterInformer(
    std::shared_ptr<kube::DynamicClient> client, const std::string& namespace_);

}  // namespace vuvedu::settings
