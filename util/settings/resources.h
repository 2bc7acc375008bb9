// Resource customisations, comparison options and resource filters read from "vuvedu-cm".
//
//   auto overrides = manager.GetResourceOverrides();     // "apps/Deployment" -> override
//   auto filter = manager.GetResourcesFilter();
//   if (filter->IsExcludedResource("", "Event", server_url)) ...   // always excluded
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {
struct ApplicationSource;
struct HelmOptions;
struct KustomizeOptions;
}  // namespace vuvedu::application::v1alpha1

namespace vuvedu::settings {

// Override key ("group/Kind", "Kind" for the core group, "*/*" for all) -> override.
using ResourceOverrides = std::map<std::string, application::v1alpha1::ResourceOverride>;

struct VuveDUDiffOptions {
  bool ignore_aggregated_roles = false;
  // "all" ("" counts as all), "crd", or "off"/"none"/"false".
  std::string ignore_resource_status_field = "all";
  bool ignore_differences_on_resource_updates = true;
  bool operator==(const VuveDUDiffOptions&) const = default;
};

VuveDUDiffOptions GetDefaultDiffOptions();

struct FilteredResource {
  std::vector<std::string> api_groups;  // glob patterns; empty matches all
  std::vector<std::string> kinds;       // exact kinds or "*"; empty matches all
  std::vector<std::string> clusters;    // glob patterns; empty matches all
  bool Match(std::string_view group, std::string_view kind, std::string_view cluster) const;
  bool operator==(const FilteredResource&) const = default;
};

struct ResourcesFilter {
  std::vector<FilteredResource> resource_exclusions;
  std::vector<FilteredResource> resource_inclusions;
  // Core exclusions (events, metrics, leases) first, then the configured exclusions, then
  // the inclusions of the cluster.
  bool IsExcludedResource(std::string_view group, std::string_view kind,
                          std::string_view cluster) const;
};

// The Kustomize binary for a source: "" for the default one. A requested version that is not
// configured fails with "kustomize version <v> is not registered".
errors::Result<std::string> GetKustomizeBinaryPath(
    const application::v1alpha1::KustomizeOptions* options,
    const application::v1alpha1::ApplicationSource& source);

}  // namespace vuvedu::settings
