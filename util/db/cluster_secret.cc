/*
 * Turns a Cluster into the JSON of the Kubernetes secret that stores it, replacing data, labels
 * and annotations, and supplies the URL trimming that cluster lookups share.
 */
#include "pkg/codec/codec.h"
#include "util/db/internal.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::db {

std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

errors::Status ClusterToSecret(const Cluster& cluster, json& secret) {
  SecretData data;
  data["server"] = TrimTrailingSlashes(cluster.server);
  data["name"] = cluster.name.empty() ? cluster.server : cluster.name;
  if (!cluster.namespaces.empty()) {
    std::string joined;
    for (size_t i = 0; i < cluster.namespaces.size(); ++i) {
      if (i > 0) joined += ",";
      joined += cluster.namespaces[i];
    }
    data["namespaces"] = std::move(joined);
  }
  data["config"] = codec::ToJSON(cluster.config);
  // Tests for presence, not for zero, so shard 0 is written as "0".
  if (cluster.shard) data["shard"] = std::to_string(*cluster.shard);
  if (cluster.cluster_resources) data["clusterResources"] = "true";
  if (!cluster.project.empty()) data["project"] = cluster.project;
  EncodeData(data, secret);
  SetStringMapField(secret, "labels", cluster.labels);
  // By now data and labels are already replaced, so callers must discard the secret on failure.
  if (auto it = cluster.annotations.find(kLastAppliedAnnotation);
      it != cluster.annotations.end() && !it->second.empty()) {
    return errors::Fail(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("annotation %s cannot be set", kLastAppliedAnnotation)));
  }
  auto annotations = cluster.annotations;
  if (cluster.refresh_requested_at) {
    annotations[kRefreshAnnotation] = duration::FormatRFC3339(*cluster.refresh_requested_at);
  } else {
    // Drops a refresh mark that came in with the cluster's own annotations.
    annotations.erase(kRefreshAnnotation);
  }
  // Starting from an empty object removes annotations the cluster no longer has.
  secret["metadata"]["annotations"] = json::object();
  for (const auto& [k, v] : annotations) secret["metadata"]["annotations"][k] = v;
  AddSecretMetadata(secret, kSecretTypeCluster);
  return {};
}

}  // namespace vuvedu::db
