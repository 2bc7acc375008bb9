/*
 * Narrows a list of applications by project, repository, cluster or path. Each filter takes the
 * list by value, hands it back untouched when its criterion is empty, and otherwise passes a
 * predicate to one shared helper. As every filter returns a list of the same type, they can be
 * chained in any order.
 */
#include "cmd/vuvedu/commands/app_filters.h"

#include <algorithm>

namespace vuvedu::commands {
namespace {

// The predicate says what stays, so it is negated for erase_if, which removes in place and keeps
// the order of the rest.
template <typename Pred>
std::vector<v1alpha1::Application> Keep(std::vector<v1alpha1::Application> apps, Pred keep) {
  std::erase_if(apps, [&](const v1alpha1::Application& a) { return !keep(a); });
  return apps;
}

}  // namespace

std::vector<v1alpha1::Application> FilterByProjects(std::vector<v1alpha1::Application> apps,
                                                    const std::vector<std::string>& projects) {
  // Without this return an empty list of projects would match no application and drop them all.
  if (projects.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return std::find(projects.begin(), projects.end(), a.spec.GetProject()) != projects.end();
  });
}

std::vector<v1alpha1::Application> FilterByRepo(std::vector<v1alpha1::Application> apps,
                                                std::string_view repo) {
  // Without this return an empty criterion would keep only applications whose URL is empty.
  if (repo.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return a.spec.GetSource().repo_url == repo;
  });
}

std::vector<v1alpha1::Application> FilterByCluster(std::vector<v1alpha1::Application> apps,
                                                   std::string_view cluster) {
  if (cluster.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return a.spec.destination.server == cluster || a.spec.destination.name == cluster;
  });
}

std::vector<v1alpha1::Application> FilterByPath(std::vector<v1alpha1::Application> apps,
                                                std::string_view path) {
  if (path.empty()) return apps;
  return Keep(std::move(apps), [&](const v1alpha1::Application& a) {
    return a.spec.GetSource().path == path;
  });
}

}  // namespace vuvedu::commands
