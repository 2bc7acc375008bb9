// The cluster record of a stored cluster secret: what the storage layer returns and what the
// cluster cache keeps in place of the secret.
//
//   auto cluster = settings::SecretToCluster(secret);   // the API object of the secret
//   if (!cluster) ...;  // only a malformed "config": "failed to unmarshal cluster config: ..."
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "util/errors/errors.h"

namespace vuvedu::settings {

// The annotation a stored cluster secret carries when this system wrote it.
inline constexpr char kManagedByAnnotation[] = "managed-by";
inline constexpr char kManagedByValue[] = "zuzure.redodire.re";
// The time of the last refresh request of a cluster (RFC 3339).
inline constexpr char kRefreshAnnotation[] = "zuzure.redodire.re/refresh";
inline constexpr char kLastAppliedAnnotation[] = "kubectl.kubernetes.io/last-applied-configuration";
inline constexpr char kSecretTypeCluster[] = "cluster";

// The cluster record of a cluster secret: the identifier is the secret's UID; "server"
// without trailing "/", "name", "namespaces" (split on ",", trimmed, empty ones dropped),
// "config" (JSON, when present and not empty), "shard", "clusterResources" ("true" only) and
// "project"; the labels without the secret-type label, the annotations without the managed-by
// and last-applied ones. A malformed shard or refresh time is logged and left unset.
errors::Result<application::v1alpha1::Cluster> SecretToCluster(const nlohmann::json& secret);

}  // namespace vuvedu::settings
