// Client-side filters of application lists. Each keeps the order of the applications it keeps;
// an empty criterion keeps everything. Comparisons are exact.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Applications whose project ("default" when none is named) is one of `projects`.
std::vector<v1alpha1::Application> FilterByProjects(std::vector<v1alpha1::Application> apps,
                                                    const std::vector<std::string>& projects);
// Applications whose primary source's repository URL is `repo`.
std::vector<v1alpha1::Application> FilterByRepo(std::vector<v1alpha1::Application> apps,
                                                std::string_view repo);
// Applications whose destination server or destination name is `cluster`.
std::vector<v1alpha1::Application> FilterByCluster(std::vector<v1alpha1::Application> apps,
                                                   std::string_view cluster);
// Applications whose primary source's path is `path`.
std::vector<v1alpha1::Application> FilterByPath(std::vector<v1alpha1::Application> apps,
                                                std::string_view path);

}  // namespace vuvedu::commands
