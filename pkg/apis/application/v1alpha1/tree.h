// The resource tree of an application (managed resources with their descendants, orphaned
// resources and the hosts that run its pods) and the per-resource comparison record.
//
//   tree.Normalize();
//   auto shards = tree.GetShards(100);          // for storing a large tree in pieces
//   auto node = tree.FindNode("apps", "Deployment", "default", "web");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/apis/application/v1alpha1/status.h"
#include "pkg/apis/meta/v1/types.h"
#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

struct Application;

struct ResourceRef {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  bool operator==(const ResourceRef&) const = default;
  static const codec::Table<ResourceRef>& CodecTable();
};

struct InfoItem {
  std::string name;
  std::string value;
  bool operator==(const InfoItem&) const = default;
  static const codec::Table<InfoItem>& CodecTable();
};

struct ResourceNetworkingInfo {
  std::map<std::string, std::string> target_labels;
  std::vector<ResourceRef> target_refs;
  std::map<std::string, std::string> labels;
  std::vector<metav1::LoadBalancerIngress> ingress;
  std::vector<std::string> external_urls;
  bool operator==(const ResourceNetworkingInfo&) const = default;
  static const codec::Table<ResourceNetworkingInfo>& CodecTable();
};

struct ResourceNode {
  ResourceRef resource_ref;  // inline
  std::vector<ResourceRef> parent_refs;
  std::vector<InfoItem> info;
  std::optional<ResourceNetworkingInfo> networking_info;
  std::string resource_version;
  std::vector<std::string> images;
  std::optional<HealthStatus> health;
  std::optional<codec::Time> created_at;

  // group/kind/namespace/name.
  std::string FullName() const;
  metav1::GroupVersionKind GroupKindVersion() const {
    return {resource_ref.group, resource_ref.version, resource_ref.kind};
  }
  bool operator==(const ResourceNode&) const = default;
  static const codec::Table<ResourceNode>& CodecTable();
};

struct HostResourceInfo {
  std::string resource_name;
  int64_t requested_by_app = 0;
  int64_t requested_by_neighbors = 0;
  int64_t capacity = 0;
  bool operator==(const HostResourceInfo&) const = default;
  static const codec::Table<HostResourceInfo>& CodecTable();
};

struct HostInfo {
  std::string name;
  std::vector<HostResourceInfo> resources_info;
  metav1::NodeSystemInfo system_info;
  std::map<std::string, std::string> labels;
  bool operator==(const HostInfo&) const = default;
  static const codec::Table<HostInfo>& CodecTable();
};

struct ApplicationTree {
  std::vector<ResourceNode> nodes;
  std::vector<ResourceNode> orphaned_nodes;
  std::vector<HostInfo> hosts;
  int64_t shards_count = 0;

  // Sorts nodes and orphaned nodes by full name, hosts by name.
  void Normalize();
  // Appends the other tree's lists, then normalises.
  void Merge(const ApplicationTree& other);
  // The first node (managed, then orphaned) with these group, kind, namespace and name.
  std::optional<ResourceNode> FindNode(std::string_view group, std::string_view kind,
                                       std::string_view ns, std::string_view name) const;
  // Normalises, then cuts nodes, orphaned nodes and hosts (in that order) into trees of `size`
  // items; the first carries the count in shardsCount. Size 0: this very tree, unsplit (the
  // returned tree is a copy here; callers needing identity use the tree itself).
  std::vector<ApplicationTree> GetShards(int64_t size);
  // External URLs (nodes' networking info and the application's link annotations) and images of
  // the managed nodes, each sorted and unique.
  ApplicationSummary GetSummary(const Application& app) const;

  bool operator==(const ApplicationTree&) const = default;
  static const codec::Table<ApplicationTree>& CodecTable();
};

struct ResourceDiff {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string target_state;
  std::string live_state;
  std::string diff;
  bool hook = false;
  std::string normalized_live_state;
  std::string predicted_live_state;
  std::string resource_version;
  bool modified = false;

  std::string FullName() const;
  errors::Result<std::optional<nlohmann::json>> LiveObject() const;
  errors::Result<std::optional<nlohmann::json>> TargetObject() const;
  bool operator==(const ResourceDiff&) const = default;
  static const codec::Table<ResourceDiff>& CodecTable();
};

// nullopt for "" or "null"; otherwise the text decoded as a JSON object, or the decoding error.
errors::Result<std::optional<nlohmann::json>> UnmarshalToUnstructured(std::string_view text);

}  // namespace vuvedu::application::v1alpha1
