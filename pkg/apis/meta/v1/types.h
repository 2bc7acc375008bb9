// Small Kubernetes records shared by many resources: conditions, label selectors, group/kind
// names, and the core types that application trees carry (node system information, load-balancer
// ingress). JSON keys, omission rules and protobuf numbers follow Kubernetes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"

namespace vuvedu::metav1 {

// A standard Kubernetes condition. Protobuf: type 1, status 2, observedGeneration 3,
// lastTransitionTime 4, reason 5, message 6.
struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  int64_t observed_generation = 0;
  codec::Time last_transition_time;
  std::string reason;
  std::string message;

  bool operator==(const Condition&) const = default;
  static const codec::Table<Condition>& CodecTable();
};

// Protobuf: key 1, operator 2, values 3.
struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // "In", "NotIn", "Exists", "DoesNotExist"
  std::vector<std::string> values;

  bool operator==(const LabelSelectorRequirement&) const = default;
  static const codec::Table<LabelSelectorRequirement>& CodecTable();
};

// Protobuf: matchLabels 1, matchExpressions 2.
struct LabelSelector {
  std::map<std::string, std::string> match_labels;
  std::vector<LabelSelectorRequirement> match_expressions;

  bool operator==(const LabelSelector&) const = default;
  static const codec::Table<LabelSelector>& CodecTable();
};

// Protobuf: group 1, kind 2.
struct GroupKind {
  std::string group;
  std::string kind;

  // "Kind.group", or "Kind" for the core group.
  std::string String() const;
  bool operator==(const GroupKind&) const = default;
  auto operator<=>(const GroupKind&) const = default;
  static const codec::Table<GroupKind>& CodecTable();
};

// Protobuf: group 1, version 2, kind 3.
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupKind GetGroupKind() const { return {group, kind}; }
  bool operator==(const GroupVersionKind&) const = default;
  static const codec::Table<GroupVersionKind>& CodecTable();
};

// Facts about a cluster node (core/v1 NodeSystemInfo). Protobuf: machineID 1, systemUUID 2,
// bootID 3, kernelVersion 4, osImage 5, containerRuntimeVersion 6, kubeletVersion 7,
// kubeProxyVersion 8, operatingSystem 9, architecture 10. Every key is always written.
struct NodeSystemInfo {
  std::string machine_id;
  std::string system_uuid;
  std::string boot_id;
  std::string kernel_version;
  std::string os_image;
  std::string container_runtime_version;
  std::string kubelet_version;
  std::string kube_proxy_version;
  std::string operating_system;
  std::string architecture;

  bool operator==(const NodeSystemInfo&) const = default;
  static const codec::Table<NodeSystemInfo>& CodecTable();
};

// Protobuf: port 1, protocol 2, error 3.
struct PortStatus {
  int32_t port = 0;
  std::string protocol;
  std::optional<std::string> error;

  bool operator==(const PortStatus&) const = default;
  static const codec::Table<PortStatus>& CodecTable();
};

// A load balancer's ingress point (core/v1 LoadBalancerIngress). Protobuf: ip 1, hostname 2,
// ipMode 3, ports 4.
struct LoadBalancerIngress {
  std::string ip;
  std::string hostname;
  std::optional<std::string> ip_mode;
  std::vector<PortStatus> ports;

  bool operator==(const LoadBalancerIngress&) const = default;
  static const codec::Table<LoadBalancerIngress>& CodecTable();
};

}  // namespace vuvedu::metav1
