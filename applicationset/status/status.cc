/*
 * Rebuilds an application set's status entries from its generated applications. The stored list
 * becomes a map keyed by name, BuildResourceStatus overwrites or adds an entry per application
 * while collecting the names, and entries outside that set are then erased. The map is sorted, so
 * its entries come out in name order however the applications were ordered.
 */
#include "applicationset/status/status.h"

#include <set>

namespace vuvedu::applicationset::status {

ResourceStatusMap GetResourceStatusMap(const v1alpha1::ApplicationSet& appset) {
  ResourceStatusMap out;
  for (const auto& resource : appset.status.resources)
    out.insert_or_assign(resource.name, resource);
  return out;
}

namespace {

void CleanupDeletedApplicationStatuses(ResourceStatusMap& status_map,
                                       const std::set<std::string>& names) {
  std::erase_if(status_map, [&](const auto& entry) { return !names.contains(entry.first); });
}

// Group and version of an API version text ("group/version", or the core "version").
std::pair<std::string, std::string> SplitAPIVersion(const std::string& api_version) {
  // Split at the first slash: "apps/v1" gives "apps" and "v1", and "v1" alone gives an empty
  // group.
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

}  // namespace

ResourceStatusMap BuildResourceStatus(ResourceStatusMap status_map,
                                      const std::vector<v1alpha1::Application>& applications) {
  std::set<std::string> names;
  for (const auto& app : applications) {
    names.insert(app.metadata.name);
    auto [group, version] = SplitAPIVersion(app.api_version);
    // The whole entry is replaced, so nothing from an earlier status survives in fields not set
    // here; of two applications with one name, the later stays.
    status_map.insert_or_assign(app.metadata.name,
                                v1alpha1::ResourceStatus{.group = std::move(group),
                                                         .version = std::move(version),
                                                         .kind = app.kind,
                                                         .namespace_ = app.metadata.namespace_,
                                                         .name = app.metadata.name,
                                                         .status = app.status.sync.status,
                                                         .health = v1alpha1::HealthStatus{
                                                             .status = app.status.health.status}});
  }
  // Has to follow the loop, when `names` is complete; with no applications it empties the map.
  CleanupDeletedApplicationStatuses(status_map, names);
  return status_map;
}

}  // namespace vuvedu::applicationset::status
