// What the live state cache keeps about every cached resource beyond its identity: the facts the
// resource tree shows (status reason, containers, restarts, node, revision, custom labels,
// links, network targets, images) and what reconciliation decides with (the application it is
// tracked to, its health, a hash of its normalised manifest).
//
//   ResourceInfo info;
//   populateNodeInfo(object, info, {"team"});          // tree facts from the manifest
//   auto hash = generateManifestHash(object, {}, overrides, {});
//
// Everything reads the object's generic map form: a field that is missing or of another type
// than expected is passed over, so no extractor fails. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/cache/cluster.h"
#include "engine/pkg/health/health.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "util/errors/errors.h"
#include "util/vorn/normalizers/ignore.h"

namespace vuvedu::controller::cache {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

struct PodInfo {
  std::string node_name;
  // Resource name -> the pod's effective request, in thousandths of the unit.
  std::map<std::string, int64_t> resource_requests_milli;
  std::string phase;
};

struct NodeInfo {
  std::string name;
  std::map<std::string, std::string> capacity;  // resource name -> quantity text
  metav1::NodeSystemInfo system_info;
  std::map<std::string, std::string> labels;
};

struct ResourceInfo {
  std::vector<v1alpha1::InfoItem> info;
  // The application the resource is tracked to; set on resources without owners only.
  std::string app_name;
  std::vector<std::string> images;
  std::optional<engine::health::HealthStatus> health;
  // The kind-specific parts are held apart (absent for most resources) to keep the record small:
  // one is kept for every resource of every cluster. A record is built once and then only read.
  std::shared_ptr<v1alpha1::ResourceNetworkingInfo> networking_info;
  std::shared_ptr<PodInfo> pod_info;
  std::shared_ptr<NodeInfo> node_info;
  // Hash of the normalised manifest; empty when none was made.
  std::string manifest_hash;
};

// The information a cached resource carries, or a shared empty record when it carries none.
const ResourceInfo& resInfo(const engine::cache::Resource& resource);

// Fills `info` (made empty by the caller) with the revision, custom labels, links and the
// facts of the object's kind (Pods, Services, Nodes, Ingresses, the Istio virtual service and
// service entry kinds, applications).
void populateNodeInfo(const nlohmann::json& object, ResourceInfo& info,
                      const std::vector<std::string>& custom_labels);

// The hash of the object with the ignored fields removed (the object itself is not changed).
// Errors: "error creating normalizer: ...", "error normalizing resource: ...".
errors::Result<std::string> generateManifestHash(
    const nlohmann::json& object, const std::vector<v1alpha1::ResourceIgnoreDifferences>& ignore,
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
    const vorn::normalizers::IgnoreNormalizerOpts& opts);
// The same with a normaliser made beforehand (shared by many calls).
errors::Result<std::string> generateManifestHash(const nlohmann::json& object,
                                                 const engine::diff::Normalizer& normalizer);

// XXH64 (seed 0) of the bytes, in lower-case hexadecimal without leading zeros.
std::string hash(std::string_view data);

// True for "1", "t", "T", "TRUE", "true" and "True".
bool IsTrueText(std::string_view text);

}  // namespace vuvedu::controller::cache
