// Sync windows of an application and the resource health inferred from its resource tree.
#include <map>
#include <tuple>

#include "server/application/internal.h"
#include "server/cache/cache.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::server::application {

std::vector<appsvc::ApplicationSyncWindow> ConvertSyncWindows(
    const v1alpha1::SyncWindows& windows) {
  std::vector<appsvc::ApplicationSyncWindow> out;
  out.reserve(windows.size());
  for (const auto& w : windows) {
    out.push_back({.kind = w.kind,
                   .schedule = w.schedule,
                   .duration = w.duration,
                   .manual_sync = w.manual_sync});
  }
  return out;
}

// Finds the application with the get permission, keeps the project's windows that match it and
// reports them beside the ones active now. Either evaluation can fail on a malformed window, and
// then nothing is returned but the error.
errors::Result<appsvc::ApplicationSyncWindowsResponse> Server::GetApplicationSyncWindows(
    const context::Context& ctx, const appsvc::ApplicationSyncWindowsQuery& query) const {
  auto got = GetApplicationEnforceRBACClient(ctx, kActionGet, query.project, query.app_namespace,
                                             query.name, "");
  if (!got) return std::unexpected(got.error());
  const auto& [app, proj] = *got;
  const v1alpha1::SyncWindows assigned = v1alpha1::Matches(proj.spec.sync_windows, app);
  // Asked as for a manual sync: one active deny window gives false, but the same window with
  // manual syncs allowed gives true.
  auto can_sync = v1alpha1::CanSync(assigned, /*manual=*/true);
  if (!can_sync) {
    return std::unexpected(errors::Error::Wrap("invalid sync windows", can_sync.error()));
  }
  auto active = v1alpha1::Active(assigned);
  if (!active) return std::unexpected(errors::Error::Wrap("invalid sync windows", active.error()));
  return appsvc::ApplicationSyncWindowsResponse{.active_windows = ConvertSyncWindows(*active),
                                                .assigned_windows = ConvertSyncWindows(assigned),
                                                .can_sync = *can_sync};
}

// Changes the application in place. With another health source, no cache or no readable tree it
// returns before touching anything; past that point every listed resource has its health replaced
// or cleared.
void Server::InferResourcesStatusHealth(v1alpha1::Application& app) const {
  if (app.status.resource_health_source != "appTree" || !o_.cache) return;
  v1alpha1::ApplicationTree tree;
  if (!o_.cache->GetAppResourcesTree(app.InstanceName(o_.ns), &tree)) return;
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  // The key leaves out the API version. A node that exists but has no health gets no entry, and if
  // two nodes share a key the later one wins.
  std::map<Key, v1alpha1::HealthStatus> health;
  for (const auto& node : tree.nodes) {
    const auto& ref = node.resource_ref;
    Key key{ref.group, ref.kind, ref.namespace_, ref.name};
    if (node.health) {
      health[key] = *node.health;
    } else if (node.resource_version.empty() && ref.uid.empty() && !node.created_at) {
      // Not created yet.
      health[key] =
          v1alpha1::HealthStatus{.status = "Missing", .message = "Resource has not been created"};
    }
  }
  for (auto& res : app.status.resources) {
    auto it = health.find(Key{res.group, res.kind, res.namespace_, res.name});
    if (it == health.end()) {
      // Whatever was stored before is dropped, so a resource the tree says nothing about shows no
      // health rather than an old one.
      res.health.reset();
    } else {
      res.health = it->second;
    }
  }
}

}  // namespace vuvedu::server::application
