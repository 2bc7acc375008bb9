/*
 * Builds a cluster record from the API object of a secret. SecretFromJSON first reads the object
 * into a local Secret, whose data, labels and annotations are then parsed, pruned and finally
 * moved into the record. Only a malformed config stops the conversion; a bad shard or refresh time
 * costs just that field.
 */
#include "util/settings/cluster_secret.h"

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "util/duration/rfc3339.h"
#include "util/log/log.h"
#include "util/settings/internal.h"

namespace vuvedu::settings {
namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

errors::Result<application::v1alpha1::Cluster> SecretToCluster(const nlohmann::json& object) {
  Secret secret = SecretFromJSON(object);
  auto& data = secret.data;
  application::v1alpha1::Cluster cluster;
  // A missing or empty config is no error; the record keeps its default one.
  if (auto it = data.find("config"); it != data.end() && !it->second.empty()) {
    auto config = codec::FromJSON<application::v1alpha1::ClusterConfig>(it->second);
    if (!config) {
      return errors::Fail(errors::Wrap(InvalidKey(secret, "config", config.error()),
                                       "failed to unmarshal cluster config"));
    }
    cluster.config = std::move(*config);
  }
  if (auto it = data.find("namespaces"); it != data.end()) {
    std::string_view rest = it->second;
    while (true) {
      size_t comma = rest.find(',');
      // Without a comma this takes all that remains, so the last piece is handled before the loop
      // ends. "a, ,b" gives "a" and "b".
      std::string ns = TrimSpace(rest.substr(0, comma));
      if (!ns.empty()) cluster.namespaces.push_back(std::move(ns));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto& annotations = secret.annotations;
  if (auto it = annotations.find(kRefreshAnnotation); it != annotations.end()) {
    auto t = duration::ParseRFC3339(it->second);
    if (t) {
      cluster.refresh_requested_at = *t;
    } else {
      log::Warnf("Error while parsing date in cluster secret '%s': %v", secret.name,
                 t.error().message());
    }
  }
  if (auto it = data.find("shard"); it != data.end()) {
    auto shard = ParseInt64(it->second);
    if (shard) {
      cluster.shard = *shard;
    } else {
      log::Warnf("Error while parsing shard in cluster secret '%s': %v", secret.name,
                 shard.error().message());
    }
  }
  secret.labels.erase(kSecretTypeLabel);
  annotations.erase(kLastAppliedAnnotation);
  annotations.erase(kManagedByAnnotation);
  cluster.id = kube::UIDOf(object);
  // Operator [] adds an empty entry when the key is missing, so an absent server reads as ""; only
  // the local copy changes.
  std::string server = data["server"];
  while (server.ends_with('/')) server.pop_back();
  cluster.server = std::move(server);
  cluster.name = data["name"];
  auto rs = data.find("clusterResources");
  // The comparison is exact: "True" or "1" counts as false.
  cluster.cluster_resources = rs != data.end() && rs->second == "true";
  cluster.project = data["project"];
  // Moved only after the pruning above, so the removed entries do not reach the record.
  cluster.labels = std::move(secret.labels);
  cluster.annotations = std::move(annotations);
  return cluster;
}

}  // namespace vuvedu::settings
