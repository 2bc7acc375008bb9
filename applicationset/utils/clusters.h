// The clusters application set generators choose from: the stored clusters and the local one.
//
//   auto clusters = utils::ListClusters(server.ClusterInformer());
//   if (!clusters) return errors::Fail(clusters.error());
//   for (const auto& c : *clusters) ...   // "in-cluster" last unless a stored cluster has its
//   address
//
// The local cluster (the one the service runs in) is named "in-cluster" and reached at
// kInClusterServer, the address the cluster storage gives it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "util/errors/errors.h"

namespace vuvedu::settings {
class ClusterInformer;
}

namespace vuvedu::applicationset::utils {

// The address of the local cluster's API server, and its name.
inline constexpr std::string_view kInClusterServer =
    application::v1alpha1::kKubernetesInternalAPIServerAddr;
inline constexpr std::string_view kInClusterName = "in-cluster";

struct ClusterSpecifier {
  std::string name;
  std::string server;
  bool operator==(const ClusterSpecifier&) const = default;
};

// The stored clusters in the informer's order, then "in-cluster" at kInClusterServer unless a
// stored cluster has exactly that address. Error: "error listing clusters: %w".
errors::Result<std::vector<ClusterSpecifier>> ListClusters(
    const settings::ClusterInformer& informer);

// Whether one of the secrets (Kubernetes objects) holds the local cluster: data "server" that
// decodes to kInClusterServer byte for byte.
bool SecretsContainInClusterCredentials(const std::vector<nlohmann::json>& secrets);

}  // namespace vuvedu::applicationset::utils
