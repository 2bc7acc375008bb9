// The deployment-target service: `ManagedEntity` resources that point the instances of a
// namespace at an Ostrel namespace or a DQX cluster.
//
// It names and builds the resources, turns them into the flat rows `list-cluster` shows, and
// applies updates. All access goes through the context-bound Kubernetes client.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/v1alpha1/managedentity_types.h"
#include "pkg/kubeclient/client.h"
#include "util/errors/errors.h"

namespace vuvedu::pkg::instance {

inline constexpr const char* kClusterTypeDQX = "dqx-cluster";
inline constexpr const char* kClusterTypeOstrelNamespace = "ostrel-namespace";
inline constexpr const char* kClusterTypeOther = "other";

struct CreateManagedEntityForOstrelNamespaceOptions {
  std::string cr_name;
  std::string cr_namespace;
  std::string target_ostrel_namespace;
  std::string qmva_project;
  std::string vuvedu_project;
  std::string display_name;
  std::string proxy_url;
  bool disable_compression = false;

  // Required, in order: CRName, CRNamespace, TargetOstrelNamespace, QMVAProject.
  errors::Status Validate() const;
};

struct CreateManagedEntityForDQXClusterOptions {
  std::string cr_name;
  std::string cr_namespace;
  std::string dqx_cluster_name;
  std::string target_ostrel_namespace;
  std::string qmva_project;
  std::vector<std::string> vuvedu_namespaces;
  std::string vuvedu_project;
  std::string display_name;
  std::string proxy_url;
  bool disable_compression = false;

  // Required, in order: CRName, CRNamespace, DQXClusterName, TargetOstrelNamespace,
  // QMVAProject.
  errors::Status Validate() const;
};

struct UpdateManagedEntityClusterOptions {
  std::vector<std::string> namespaces;
  std::string vuvedu_project;
  std::string display_name;
  std::string proxy_url;
  bool disable_compression = false;
};

// One row of the target list.
struct ClusterByManagedEntity {
  std::string cluster_type;
  std::string name;
  std::string server;
  std::vector<std::string> namespaces;
  std::string ostrel_namespace;
  std::string qmva_project;
  std::string dqx_cluster_name;
  std::string project;
  std::string status;
};
// The row's JSON form: keys in field order, all written.
nlohmann::ordered_json ToJSON(const ClusterByManagedEntity& row);

using ClusterFilter = std::function<bool(const ClusterByManagedEntity&)>;

// "<ostrel namespace>-<project>" and "<ostrel namespace>-<cluster>-<project>".
std::string GenerateManagedEntityNameForOstrelNamespace(
    const CreateManagedEntityForOstrelNamespaceOptions& options);
std::string GenerateManagedEntityNameForDQX(const CreateManagedEntityForDQXClusterOptions& options);

errors::Status CreateManagedEntityForOstrelNamespace(
    kubeclient::Client& client, const CreateManagedEntityForOstrelNamespaceOptions& options);
errors::Status CreateManagedEntityForDQXCluster(
    kubeclient::Client& client, const CreateManagedEntityForDQXClusterOptions& options);
// The rows of the client's current namespace in list order; `filter` (may be null) drops rows.
errors::Result<std::vector<ClusterByManagedEntity>> ListManagedEntityClusters(
    kubeclient::Client& client, const ClusterFilter& filter);
// Reads one target into `resource`, with its type header set and managed fields removed.
errors::Status GetManagedEntityCluster(kubeclient::Client& client, const std::string& name,
                                       const std::string& ns,
                                       api::v1alpha1::ManagedEntity& resource);
// Replaces the target's settings with `options`, whatever it held.
errors::Status UpdateManagedEntityCluster(kubeclient::Client& client, const std::string& name,
                                          const std::string& ns,
                                          const UpdateManagedEntityClusterOptions& options);
errors::Status DeleteManagedEntity(kubeclient::Client& client, const ClusterByManagedEntity& row);

}  // namespace vuvedu::pkg::instance
