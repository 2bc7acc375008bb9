/*
 * Ties the members of the shared Kubernetes records to their JSON keys and protobuf numbers, one
 * CodecTable per record type. The codec layer reads and writes records by walking these tables, so
 * a member left out of its table is neither written nor read. Field order here is the JSON key
 * order, while protobuf output is sorted by number. Each table is a function-local static, built
 * once on first use and then shared by reference.
 */
#include "pkg/apis/meta/v1/types.h"

namespace vuvedu::metav1 {

using codec::Field;

const codec::Table<Condition>& Condition::CodecTable() {
  using R = Condition;
  // observedGeneration lacks Always and is dropped at 0. lastTransitionTime lacks it too, yet is
  // written as null when unset, because the codec keeps times by default.
  static const codec::Table<R> table("Condition", {
      Field("type", 1, &R::type).Always(),
      Field("status", 2, &R::status).Always(),
      Field("observedGeneration", 3, &R::observed_generation),
      Field("lastTransitionTime", 4, &R::last_transition_time),
      Field("reason", 5, &R::reason).Always(),
      Field("message", 6, &R::message).Always(),
  });
  return table;
}

const codec::Table<LabelSelectorRequirement>& LabelSelectorRequirement::CodecTable() {
  using R = LabelSelectorRequirement;
  static const codec::Table<R> table("LabelSelectorRequirement", {
      Field("key", 1, &R::key).Always(),
      Field("operator", 2, &R::operator_).Always(),
      Field("values", 3, &R::values),
  });
  return table;
}

const codec::Table<LabelSelector>& LabelSelector::CodecTable() {
  using R = LabelSelector;
  static const codec::Table<R> table("LabelSelector", {
      Field("matchLabels", 1, &R::match_labels),
      Field("matchExpressions", 2, &R::match_expressions),
  });
  return table;
}

// Group "apps" with kind "Deployment" gives "Deployment.apps"; an empty group gives plain
// "Deployment", without a trailing dot.
std::string GroupKind::String() const { return group.empty() ? kind : kind + "." + group; }

const codec::Table<GroupKind>& GroupKind::CodecTable() {
  using R = GroupKind;
  static const codec::Table<R> table("GroupKind", {
      Field("group", 1, &R::group).Always(),
      Field("kind", 2, &R::kind).Always(),
  });
  return table;
}

const codec::Table<GroupVersionKind>& GroupVersionKind::CodecTable() {
  using R = GroupVersionKind;
  static const codec::Table<R> table("GroupVersionKind", {
      Field("group", 1, &R::group).Always(),
      Field("version", 2, &R::version).Always(),
      Field("kind", 3, &R::kind).Always(),
  });
  return table;
}

const codec::Table<NodeSystemInfo>& NodeSystemInfo::CodecTable() {
  using R = NodeSystemInfo;
  static const codec::Table<R> table("NodeSystemInfo", {
      Field("machineID", 1, &R::machine_id).Always(),
      Field("systemUUID", 2, &R::system_uuid).Always(),
      Field("bootID", 3, &R::boot_id).Always(),
      Field("kernelVersion", 4, &R::kernel_version).Always(),
      Field("osImage", 5, &R::os_image).Always(),
      Field("containerRuntimeVersion", 6, &R::container_runtime_version).Always(),
      Field("kubeletVersion", 7, &R::kubelet_version).Always(),
      Field("kubeProxyVersion", 8, &R::kube_proxy_version).Always(),
      Field("operatingSystem", 9, &R::operating_system).Always(),
      Field("architecture", 10, &R::architecture).Always(),
  });
  return table;
}

const codec::Table<PortStatus>& PortStatus::CodecTable() {
  using R = PortStatus;
  static const codec::Table<R> table("PortStatus", {
      Field("port", 1, &R::port).Always(),
      Field("protocol", 2, &R::protocol).Always(),
      Field("error", 3, &R::error),
  });
  return table;
}

const codec::Table<LoadBalancerIngress>& LoadBalancerIngress::CodecTable() {
  using R = LoadBalancerIngress;
  // None of these is forced, so an empty ip is left out of the JSON. ipMode is optional: unset
  // drops the key, but a set empty string is still written.
  static const codec::Table<R> table("LoadBalancerIngress", {
      Field("ip", 1, &R::ip),
      Field("hostname", 2, &R::hostname),
      Field("ipMode", 3, &R::ip_mode),
      Field("ports", 4, &R::ports),
  });
  return table;
}

}  // namespace vuvedu::metav1
