// The deep links of an application and of its resources: which objects the links see, and what
// happens when the destination is missing or not permitted.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/kube/object.h"
#include "server/application/internal.h"
#include "server/deeplinks/deeplinks.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"

namespace vuvedu::server::application {

using nlohmann::json;

namespace {

// ListLinks reads its link definitions under this key and ListResourceLinks under the next one, so
// the two sets are configured apart.
constexpr char kApplicationLinksKey[] = "application.links";
constexpr char kResourceLinksKey[] = "resource.links";

// The cluster and the project that links may see; both null when the destination cannot be
// resolved.
struct DeepLinkObjects {
  json cluster;
  json project;
};

// Has three outcomes. A destination that cannot be resolved is a success with both members null, a
// destination the project refuses is an error, and otherwise both members are filled. `project` is
// taken by value because its tokens are cleared here, which must not reach the caller's copy.
errors::Result<DeepLinkObjects> GetObjectsForDeepLinks(const context::Context& ctx,
                                                       ::vuvedu::db::VornDB& db,
                                                       const v1alpha1::Application& app,
                                                       v1alpha1::AppProject project) {
  // The project's tokens are nobody's business in a link.
  project.status.jwt_tokens_by_role.clear();
  // Must come after the clearing above, since this JSON is what the links see. The typed `project`
  // is still needed below for the permission check.
  json project_object = codec::ToJSONValue(project);

  auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, db);
  // Only logged, so that links which need no cluster still work for an application whose
  // destination is unknown.
  if (!cluster) {
    log::WithFields(deeplinks::GetAppLogFields(app))
        .WithField("destination", codec::ToJSON(app.spec.destination))
        .Warn(gofmt::Sprintf("cannot validate cluster, error=%v", cluster.error()));
    return DeepLinkObjects{};
  }
  auto permitted = project.IsDestinationPermitted(
      &*cluster, app.spec.destination.namespace_,
      [&](const std::string& name) { return db.GetProjectClusters(ctx, name); });
  // Two different failures: first the check itself could not be carried out, and its error is
  // passed on; then the check ran and answered no.
  if (!permitted) return errors::Fail(permitted.error());
  if (!*permitted) return errors::Fail("error getting destination cluster");
  auto sanitized = deeplinks::SanitizeCluster(*cluster);
  if (!sanitized) return errors::Fail(sanitized.error());
  return DeepLinkObjects{.cluster = std::move(*sanitized), .project = std::move(project_object)};
}

}  // namespace

// Fetches the application under the caller's "get" permission before anything else, so a refused
// caller gets that error whatever the link settings or the destination are.
errors::Result<appsvc::LinksResponse> Server::ListLinks(
    const context::Context& ctx, const appsvc::ListAppLinksRequest& req) const {
  auto got =
      GetApplicationEnforceRBACClient(ctx, kActionGet, req.project, req.namespace_, req.name, "");
  if (!got) return errors::Fail(got.error());
  const auto& [app, project] = *got;
  const json app_object = codec::ToJSONValue(app);
  auto links = o_.settings_mgr->GetDeepLinks(kApplicationLinksKey);
  if (!links) {
    return errors::Fail(
        gofmt::Errorf("failed to read application deep links from configmap: %w", links.error()));
  }
  auto objects = GetObjectsForDeepLinks(ctx, *o_.db, app, project);
  if (!objects) return errors::Fail(objects.error());
  // The null arguments are the resource and the project: definitions under "application.links" get
  // neither, unlike those of ListResourceLinks.
  json obj = deeplinks::CreateDeepLinksObject(nullptr, &app_object, &objects->cluster, nullptr);
  // A URL already in the object wins over the service's own. Unreadable settings or an empty URL
  // leave the key out, and a link that uses it then fails on its own without failing the call.
  if (!obj.contains(deeplinks::kManagedByURLKey)) {
    auto settings = o_.settings_mgr->GetSettings();
    if (!settings) {
      log::Warn(gofmt::Sprintf("Failed to get settings: %v", *settings.err));
    } else if (!settings.settings->url.empty()) {
      obj[deeplinks::kManagedByURLKey] = settings.settings->url;
    }
  }
  auto evaluated = deeplinks::EvaluateDeepLinksResponse(obj, app.metadata.name, *links);
  // A link that fails to evaluate costs only itself: the errors go to the log as one line and the
  // links that did evaluate are returned.
  if (!evaluated.errors.empty()) {
    log::Error(gofmt::Sprintf("errorList while evaluating application deep links, %v",
                              fmt::format("{}", fmt::join(evaluated.errors, ", "))));
  }
  // The move is needed because `response` is a member of a local, which a plain return would copy.
  return std::move(evaluated.response);
}

errors::Result<appsvc::LinksResponse> Server::ListResourceLinks(
    const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const {
  auto res = GetUnstructuredLiveResourceOrApp(ctx, kActionGet, req);
  if (!res) return errors::Fail(res.error());
  auto links = o_.settings_mgr->GetDeepLinks(kResourceLinksKey);
  if (!links) {
    return errors::Fail(
        gofmt::Errorf("failed to read application deep links from configmap: %w", links.error()));
  }
  // From here on only the masked `resource` is used, for the link object and for the name; passing
  // `res->object` on would put secret values into URLs.
  auto resource = ReplaceSecretValues(res->object);
  if (!resource) {
    return errors::Fail(gofmt::Errorf("error replacing secret values: %w", resource.error()));
  }
  const json app_object = codec::ToJSONValue(res->app);
  // The lookup above returns the application without its project, so the project is fetched
  // separately.
  auto project =
      GetAppProject(ctx, res->app, log::WithFields(deeplinks::GetAppLogFields(res->app)));
  if (!project) return errors::Fail(project.error());
  auto objects = GetObjectsForDeepLinks(ctx, *o_.db, res->app, std::move(*project));
  if (!objects) return errors::Fail(objects.error());
  const json obj = deeplinks::CreateDeepLinksObject(&*resource, &app_object, &objects->cluster,
                                                    &objects->project);
  auto evaluated = deeplinks::EvaluateDeepLinksResponse(obj, kube::NameOf(*resource), *links);
  if (!evaluated.errors.empty()) {
    log::Error(gofmt::Sprintf("errors while evaluating resource deep links, %v",
                              fmt::format("{}", fmt::join(evaluated.errors, ", "))));
  }
  return std::move(evaluated.response);
}

// The handlers capture `this`, so the Server has to exist for as long as the registry can call
// them.
void Server::RegisterLinks(grpc::Registry& registry) {
  registry.Unary(appsvc::kListLinks,
                 [this](grpc::ServerCall& call, const appsvc::ListAppLinksRequest& r) {
                   return ListLinks(call.context(), r);
                 });
  registry.Unary(appsvc::kListResourceLinks,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourceRequest& r) {
                   return ListResourceLinks(call.context(), r);
                 });
}

}  // namespace vuvedu::server::application
