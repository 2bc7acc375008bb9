// The resource status an application set keeps of its applications: one ResourceStatus per
// generated application, found by the application's name.
//
//   auto statuses = status::GetResourceStatusMap(appset);
//   statuses = status::BuildResourceStatus(std::move(statuses), generated);
//   appset.status.resources.clear();
//   for (auto& [name, s] : statuses) appset.status.resources.push_back(std::move(s));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"

namespace vuvedu::applicationset::status {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

using ResourceStatusMap = std::map<std::string, v1alpha1::ResourceStatus>;

// The set's status resources by name; of two with one name, the later.
ResourceStatusMap GetResourceStatusMap(const v1alpha1::ApplicationSet& appset);

// Sets each application's entry afresh (group, version and kind of its type information, name,
// namespace, sync status, and a health holding only its status code) and drops the entries of
// applications not among `applications`.
ResourceStatusMap BuildResourceStatus(ResourceStatusMap status_map,
                                      const std::vector<v1alpha1::Application>& applications);

}  // namespace vuvedu::applicationset::status
