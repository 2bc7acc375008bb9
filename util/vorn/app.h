// Operations on applications shared by the commands and the server side: refresh requests,
// starting an operation, the normal form of a spec, sync messages, list filters and resource
// selection.
//
//   auto apps = vorn::FilterByProjects(std::move(all), {"team-a"});
//   auto app = vorn::RefreshApp(client.Namespace(ns), "guestbook", v1alpha1::kRefreshTypeHard);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class ResourceClient;
}
namespace vuvedu::engine::kubectl {
struct APIResourceInfo;
}

namespace vuvedu::vorn {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The error SetAppOperation returns while another operation runs (FailedPrecondition); compare
// with errors::Is.
const errors::Error& ErrAnotherOperationInProgress();

// How long a write that keeps meeting conflicts is retried: the pause starts at `initial_pause`
// and doubles up to `max_pause`; once `give_up_after` has passed the last conflict is returned.
struct ConflictRetry {
  std::chrono::milliseconds initial_pause{100};
  std::chrono::milliseconds max_pause{1000};
  std::chrono::milliseconds give_up_after{10000};
};

// Asks for a refresh of `name` through the refresh annotation (and the hydrate annotation when
// `hydrate`), with up to five attempts 100 ms apart on conflicts. `apps` is the applications
// resource of the application's namespace. The patches and pauses end with `ctx` (its error).
errors::Result<v1alpha1::Application> RefreshApp(const context::Context& ctx,
                                                 const kube::ResourceClient& apps,
                                                 const std::string& name,
                                                 std::string_view refresh_type, bool hydrate);

// Starts `operation` on `name`. Fails with ErrAnotherOperationInProgress when one is set, and
// with InvalidArgument "Operation unspecified" for an operation without a sync part; conflicts
// are retried with a fresh read, pausing and giving up as `retry` says. Reads, writes and pauses
// run under `ctx`: once it ends, the call ends with its error instead of trying again.
errors::Result<v1alpha1::Application> SetAppOperation(const context::Context& ctx,
                                                      const kube::ResourceClient& apps,
                                                      const std::string& name,
                                                      const v1alpha1::Operation& operation,
                                                      const ConflictRetry& retry = {});

// A copy of `spec` in normal form: project "default" when unset, no empty sync policy, no empty
// tool sections in its sources.
v1alpha1::ApplicationSpec NormalizeApplicationSpec(const v1alpha1::ApplicationSpec& spec);
// Removes the empty tool sections of `source`; a directory section keeps only its include and
// exclude patterns when it holds nothing else.
v1alpha1::ApplicationSource& NormalizeSource(v1alpha1::ApplicationSource& source);

// Explains two well-known sync failures of one resource: a version the cluster does not serve
// (naming the version it does serve, or the missing kind) and an annotation too large for
// client-side apply. Other messages come back unchanged. Fails only when `get_api_resources`
// fails.
using APIResourceGetter =
    std::function<errors::Result<std::vector<engine::kubectl::APIResourceInfo>>()>;
struct SyncedResource {
  std::string group, version, kind, namespace_, name;
};
errors::Result<std::string> AugmentSyncMsg(const std::string& message,
                                           const SyncedResource& resource,
                                           const APIResourceGetter& get_api_resources);

// "Type: message" of each condition, joined by ";".
std::string FormatAppConditions(const std::vector<v1alpha1::ApplicationCondition>& conditions);

// List filters: an empty criterion keeps the list as it is; otherwise the matching entries in
// their order. Comparisons are exact.
std::vector<v1alpha1::Application> FilterByProjects(std::vector<v1alpha1::Application> apps,
                                                    const std::vector<std::string>& projects);
std::vector<const v1alpha1::Application*> FilterByProjectsP(
    std::vector<const v1alpha1::Application*> apps, const std::vector<std::string>& projects);
std::vector<v1alpha1::ApplicationSet> FilterAppSetsByProjects(
    std::vector<v1alpha1::ApplicationSet> sets, const std::vector<std::string>& projects);
std::vector<v1alpha1::Application> FilterByRepo(std::vector<v1alpha1::Application> apps,
                                                std::string_view repo);
std::vector<const v1alpha1::Application*> FilterByRepoP(
    std::vector<const v1alpha1::Application*> apps, std::string_view repo);
std::vector<v1alpha1::Application> FilterByPath(std::vector<v1alpha1::Application> apps,
                                                std::string_view path);
// Applications whose destination server or destination name is `cluster`.
std::vector<v1alpha1::Application> FilterByCluster(std::vector<v1alpha1::Application> apps,
                                                   std::string_view cluster);
// The first application named `name`, or none.
std::vector<const v1alpha1::Application*> FilterByNameP(
    std::vector<const v1alpha1::Application*> apps, std::string_view name);

// True when one selector names exactly this resource (HasIdentity).
bool ContainsSyncResource(std::string_view name, std::string_view namespace_,
                          const metav1::GroupVersionKind& gvk,
                          const std::vector<v1alpha1::SyncOperationResource>& selectors);
// False when include selectors exist and none matches, or an exclusion matches; else true.
// Group, kind and name match when equal or "*"; the namespace when empty, "*" or equal.
bool IncludeResource(std::string_view name, std::string_view namespace_,
                     const metav1::GroupVersionKind& gvk,
                     const std::vector<v1alpha1::SyncOperationResource>& selectors);

}  // namespace vuvedu::vorn
