#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "util/db/internal.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

errors::Result<Cluster> SecretToCluster(const json& secret) {
  SecretData data = DecodeData(secret);
  const std::string name = kube::NameOf(secret);
  Cluster cluster;
  if (auto it = data.find("config"); it != data.end() && !it->second.empty()) {
    auto config = codec::FromJSON<application::v1alpha1::ClusterConfig>(it->second);
    if (!config) {
      return errors::Fail(errors::Wrap(config.error(), "failed to unmarshal cluster config"));
    }
    cluster.config = std::move(*config);
  }
  if (auto it = data.find("namespaces"); it != data.end()) {
    std::string_view rest = it->second;
    while (true) {
      size_t comma = rest.find(',');
      std::string ns = TrimSpace(rest.substr(0, comma));
      if (!ns.empty()) cluster.namespaces.push_back(std::move(ns));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto annotations = StringMapField(secret, "annotations");
  if (auto it = annotations.find(kRefreshAnnotation); it != annotations.end()) {
    auto t = duration::ParseRFC3339(it->second);
    if (t) {
      cluster.refresh_requested_at = *t;
    } else {
      log::Warnf("Error while parsing date in cluster secret '%s': %v", name, t.error().message());
    }
  }
  if (auto it = data.find("shard"); it != data.end()) {
    auto shard = IntOrZero(data, "shard");
    if (shard) {
      cluster.shard = *shard;
    } else {
      log::Warnf("Error while parsing shard in cluster secret '%s': %v", name,
                 shard.error().message());
    }
  }
  auto labels = StringMapField(secret, "labels");
  labels.erase(kSecretTypeLabel);
  annotations.erase(kLastAppliedAnnotation);
  annotations.erase(kManagedByAnnotation);
  const json* uid = kube::MetadataField(secret, "uid");
  cluster.id = uid != nullptr && uid->is_string() ? uid->get<std::string>() : "";
  cluster.server = TrimTrailingSlashes(data["server"]);
  cluster.name = data["name"];
  auto rs = data.find("clusterResources");
  cluster.cluster_resources = rs != data.end() && rs->second == "true";
  cluster.project = data["project"];
  cluster.labels = std::move(labels);
  cluster.annotations = std::move(annotations);
  return cluster;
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
  if (cluster.shard) data["shard"] = std::to_string(*cluster.shard);
  if (cluster.cluster_resources) data["clusterResources"] = "true";
  if (!cluster.project.empty()) data["project"] = cluster.project;
  EncodeData(data, secret);
  SetStringMapField(secret, "labels", cluster.labels);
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
    annotations.erase(kRefreshAnnotation);
  }
  secret["metadata"]["annotations"] = json::object();
  for (const auto& [k, v] : annotations) secret["metadata"]["annotations"][k] = v;
  AddSecretMetadata(secret, kSecretTypeCluster);
  return {};
}

}  // namespace vuvedu::db
