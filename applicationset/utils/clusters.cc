/*
 * Joins the informer's stored clusters with the local one, and tells whether secrets already hold
 * the local address.
 */
#include "applicationset/utils/clusters.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "applicationset/utils/secret_refs.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/cluster_informer.h"

namespace vuvedu::applicationset::utils {

errors::Result<std::vector<ClusterSpecifier>> ListClusters(
    const settings::ClusterInformer& informer) {
  auto clusters = informer.ListClusters();
  if (!clusters) return errors::Fail(gofmt::Errorf("error listing clusters: %w", clusters.error()));
  std::vector<ClusterSpecifier> out;
  // One extra slot for the local entry.
  out.reserve(clusters->size() + 1);
  bool has_local = false;
  for (const auto& cluster : *clusters) {
    // Decided by address, not by name: a stored cluster called "in-cluster" at another address
    // still gets the local entry added after it.
    has_local = has_local || cluster.server == kInClusterServer;
    out.push_back({cluster.name, cluster.server});
  }
  if (!has_local) out.push_back({std::string(kInClusterName), std::string(kInClusterServer)});
  return out;
}

bool SecretsContainInClusterCredentials(const std::vector<nlohmann::json>& secrets) {
  return std::any_of(secrets.begin(), secrets.end(), [](const nlohmann::json& secret) {
    auto server = SecretData(secret, "server");
    // A secret for which SecretData yields nothing counts as no match.
    return server && *server == kInClusterServer;
  });
}

}  // namespace vuvedu::applicationset::utils
