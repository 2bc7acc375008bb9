// Live resources of an application (read, patch, delete), its resource tree and its managed
// resources, with the cache read that asks the controller for a refresh on a miss.
#include <nlohmann/json.hpp>

#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "server/application/internal.h"
#include "server/cache/cache.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"
#include "util/vorn/app.h"
#include "util/vorn/destination.h"
#include "util/vorn/names.h"

namespace vuvedu::server::application {

namespace {

// Logged by GetAppResources when the tree is still missing after GetCachedAppState has given up.
constexpr char kCacheMissHint[] =
    "Cache Key is missing. Ensure that the Redis compression setting on the Application "
    "controller and CLI is same. See --redis-compress.";

// Decides two things: whether GetCachedAppState asks for a refresh, and whether GetAppResources
// logs the hint. Other cache failures go to the caller without either.
bool IsCacheMiss(const errors::Error& err) { return errors::Is(err, cache::ErrCacheMiss()); }

// The content type must match in full. "application/merge-patch+json" finds kMerge, while the same
// text with a parameter after it finds nothing, and PatchResource then answers with its
// unsupported type error.
std::optional<kube::PatchType> PatchTypeOf(std::string_view content_type) {
  for (auto type : {kube::PatchType::kJSON, kube::PatchType::kMerge,
                    kube::PatchType::kStrategicMerge, kube::PatchType::kApply}) {
    if (kube::PatchContentType(type) == content_type) return type;
  }
  return std::nullopt;
}

// Kubernetes writes the core group as an empty string, so a kind named Secret in a group such as
// example.com does not count and is neither masked nor given the guarded patch error.
bool IsCoreSecret(std::string_view group, std::string_view kind) {
  return kind == "Secret" && group.empty();
}

}  // namespace

// --- Shared helpers ---------------------------------------------------------------------------

errors::Result<kube::RestConfig> Server::GetApplicationClusterConfig(
    const context::Context& ctx, const v1alpha1::Application& app) const {
  // The cluster is taken from the application's own destination, not from the request. The lookup,
  // the cluster's REST description and the client config built from it can each fail, and each
  // failure is wrapped and returned at once.
  auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, *o_.db);
  if (!cluster)
    return errors::Fail(gofmt::Errorf("error validating destination: %w", cluster.error()));
  auto described = cluster->RESTConfig();
  if (!described) {
    return errors::Fail(gofmt::Errorf("error getting cluster REST config: %w", described.error()));
  }
  auto config = v1alpha1::KubeRestConfig(*described);
  if (!config) {
    return errors::Fail(gofmt::Errorf("error getting cluster REST config: %w", config.error()));
  }
  return std::move(*config);
}

// Runs the given reader at most twice, with one refresh of the application between the two runs.
// The reader must reset its output on entry, since the second run writes to the same variable as
// the first.
errors::Status Server::GetCachedAppState(const context::Context& ctx,
                                         const v1alpha1::Application& app,
                                         const std::function<errors::Status()>& read) const {
  auto st = read();
  // Only a cache miss goes further. A success, or a failure such as having no cache configured, is
  // returned as it is.
  if (st || !IsCacheMiss(st.error())) return st;
  auto conditions =
      app.status.GetConditions({std::string(v1alpha1::kApplicationConditionComparisonError),
                                std::string(v1alpha1::kApplicationConditionInvalidSpecError)});
  // A recorded comparison or invalid spec error is returned in place of a refresh, so the caller
  // gets the recorded cause at once. Conditions of other types do not stop the refresh.
  if (!conditions.empty())
    return errors::Fail(errors::Error(vorn::FormatAppConditions(conditions)));
  // The application that comes back is not used. The call is made for its refresh, and an expired
  // request context ends it with an error.
  auto refreshed = Get(ctx, {.name = app.metadata.name,
                             .refresh = std::string(v1alpha1::kRefreshTypeNormal),
                             .app_namespace = app.metadata.namespace_});
  if (!refreshed) {
    return errors::Fail(gofmt::Errorf("error getting application by query: %w", refreshed.error()));
  }
  // This result is final. A second miss goes back as a cache miss and no further refresh is asked
  // for, so the call cannot loop.
  return read();
}

// Reads the tree under the application's instance name, through GetCachedAppState. A miss that
// outlasts the refresh is both logged and returned.
errors::Result<v1alpha1::ApplicationTree> Server::GetAppResources(
    const context::Context& ctx, const v1alpha1::Application& app) const {
  v1alpha1::ApplicationTree tree;
  auto st = GetCachedAppState(ctx, app, [&]() -> errors::Status {
    if (!o_.cache) return errors::Fail("no application state cache is configured");
    // Cleared on each run, so that nothing left by a failed first read shows up in the result of
    // the second.
    tree = {};
    return o_.cache->GetAppResourcesTree(app.InstanceName(o_.ns), &tree);
  });
  if (!st) {
    // In core mode this server runs inside the command line, whose standard output is the
    // command's own: the hint goes to the log.
    if (IsCacheMiss(st.error())) {
      log::WithFields(deeplinks::GetAppLogFields(app)).Warn(kCacheMissHint);
    }
    return errors::Fail(gofmt::Errorf("error getting cached app resource tree: %w", st.error()));
  }
  return tree;
}

// Shared first half of get, patch and delete. The access check comes before the tree is read, the
// node must be in that tree, and only then is the cluster config built, so a refused or unknown
// request never gets as far as the cluster.
errors::Result<Server::LiveResource> Server::GetAppLiveResource(
    const context::Context& ctx, std::string_view action,
    const appsvc::ApplicationResourceRequest& req) const {
  auto inheritance_disabled = o_.settings_mgr->ApplicationFineGrainedRBACInheritanceDisabled();
  if (!inheritance_disabled) return errors::Fail(inheritance_disabled.error());
  // A get is checked with the plain action alone, whatever the inheritance setting says.
  const bool fine_grained = action == kActionUpdate || action == kActionDelete;
  // For a core resource the group is empty, which leaves two slashes in a row: an update of
  // ConfigMap web in default gives "update//ConfigMap/default/web".
  const std::string per_resource = gofmt::Sprintf("%s/%s/%s/%s/%s", std::string(action), req.group,
                                                  req.kind, req.namespace_, req.resource_name);
  // With inheritance disabled, the per-resource form is the only one tried for update and delete.
  // Otherwise the plain action goes first and may be enough by itself.
  const std::string first =
      fine_grained && *inheritance_disabled ? per_resource : std::string(action);
  auto got =
      GetApplicationEnforceRBACInformer(ctx, first, req.project, req.app_namespace, req.name);
  // The per-resource form is a second chance after a refusal only. Any other failure of the first
  // check is returned below, not retried.
  if (!got && fine_grained && !*inheritance_disabled && servicekit::IsErrPermissionDenied(got.error())) {
    got = GetApplicationEnforceRBACInformer(ctx, per_resource, req.project, req.app_namespace,
                                            req.name);
  }
  if (!got) return errors::Fail(got.error());
  // A reference into got, whose application is moved out in the final return, so whatever needs
  // the application has to run before that.
  v1alpha1::Application& app = got->first;

  auto tree = GetAppResources(ctx, app);
  if (!tree) return errors::Fail(gofmt::Errorf("error getting app resources: %w", tree.error()));
  auto node = tree->FindNode(req.group, req.kind, req.namespace_, req.resource_name);
  // A node without a UID is in the tree but has no live object behind it. It gets the same answer
  // as a resource that is not in the tree.
  if (!node || node->resource_ref.uid.empty()) {
    return errors::Fail(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("%s %s %s not found as part of application %s", req.kind,
                                     req.group, req.resource_name, req.name)));
  }
  auto config = GetApplicationClusterConfig(ctx, app);
  if (!config) {
    return errors::Fail(
        gofmt::Errorf("error getting application cluster config: %w", config.error()));
  }
  return LiveResource{
      .node = std::move(*node), .config = std::move(*config), .app = std::move(app)};
}

// Masks core Secrets and returns every other object unchanged. The object is passed as the second
// argument of HideSecretData with no first one, which is why the result is taken from the second
// half of the pair.
errors::Result<nlohmann::json> Server::ReplaceSecretValues(const nlohmann::json& object) const {
  const kube::GroupVersionKind gvk = kube::GroupVersionKindOf(object);
  if (!IsCoreSecret(gvk.group, gvk.kind)) return object;
  std::map<std::string, bool> sensitive;
  for (const auto& key : o_.settings_mgr->GetSensitiveAnnotations()) sensitive[key] = true;
  auto masked = engine::diff::HideSecretData(std::nullopt, object, sensitive);
  if (!masked) return errors::Fail(masked.error());
  return std::move(*masked->second);
}

// --- The methods -----------------------------------------------------------------------------

errors::Result<appsvc::ApplicationResourceResponse> Server::GetResource(
    const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const {
  auto res = GetAppLiveResource(ctx, kActionGet, req);
  if (!res) return errors::Fail(res.error());
  // Group, kind and version come from the tree node. The request may replace the version only, and
  // an empty one keeps the node's.
  kube::GroupVersionKind gvk = GVKOf(res->node);
  if (!req.version.empty()) gvk.version = req.version;
  auto object = o_.kubectl->GetResource(ctx, res->config, gvk, res->node.resource_ref.name,
                                        res->node.resource_ref.namespace_);
  if (!object) return errors::Fail(gofmt::Errorf("error getting resource: %w", object.error()));
  // Masking comes before the manifest is turned into text, so a Secret's plain values do not reach
  // the response.
  auto masked = ReplaceSecretValues(*object);
  if (!masked)
    return errors::Fail(gofmt::Errorf("error replacing secret values: %w", masked.error()));
  return appsvc::ApplicationResourceResponse{.manifest = masked->dump()};
}

errors::Result<appsvc::ApplicationResourceResponse> Server::PatchResource(
    const context::Context& ctx, const appsvc::ApplicationResourcePatchRequest& req) const {
  auto res = GetAppLiveResource(ctx, kActionUpdate, ResourceRequestOf(req));
  if (!res) return errors::Fail(res.error());
  const auto& ref = res->node.resource_ref;
  // Starting from a failure lets an unsupported patch type share the error handling below. A
  // ConfigMap answers "error patching resource: " with the type quoted, while a core Secret still
  // gets its fixed message.
  errors::Result<nlohmann::json> patched =
      errors::Fail(gofmt::Errorf("the server does not support the patch type %q", req.patch_type));
  if (auto type = PatchTypeOf(req.patch_type)) {
    // The version sent in the request is not used here. The node's own kind and version choose the
    // endpoint.
    patched = o_.kubectl->PatchResource(ctx, res->config, GVKOf(res->node), ref.name,
                                        ref.namespace_, *type, req.patch);
  }
  if (!patched) {
    // A Secret's patch error may quote the values it was sent.
    if (IsCoreSecret(ref.group, ref.kind)) {
      // The underlying error is dropped on purpose. Only the namespace and name are given.
      return errors::Fail(
          errors::Error(gofmt::Sprintf("failed to patch Secret %s/%s", ref.namespace_, ref.name)));
    }
    return errors::Fail(gofmt::Errorf("error patching resource: %w", patched.error()));
  }
  // A JSON null counts as a failure even though the call succeeded, because there is no object to
  // mask or return.
  if (patched->is_null()) return errors::Fail("failed to patch resource: manifest was nil");
  auto masked = ReplaceSecretValues(*patched);
  if (!masked)
    return errors::Fail(gofmt::Errorf("error replacing secret values: %w", masked.error()));
  std::string manifest = masked->dump();
  // The event names the resource but not the patch, so the values sent stay out of it. A core
  // Secret reads "patched resource /Secret 'creds'".
  LogAppEvent(
      ctx, res->app, kReasonResourceUpdated,
      gofmt::Sprintf("patched resource %s/%s '%s'", req.group, req.kind, req.resource_name));
  return appsvc::ApplicationResourceResponse{.manifest = std::move(manifest)};
}

errors::Result<appsvc::ApplicationResponse> Server::DeleteResource(
    const context::Context& ctx, const appsvc::ApplicationResourceDeleteRequest& req) const {
  auto res = GetAppLiveResource(ctx, kActionDelete, ResourceRequestOf(req));
  if (!res) return errors::Fail(res.error());
  kube::DeleteOptions options;
  // Orphan is looked at first, so a request that sets both flags orphans the dependents and leaves
  // the grace period unset. An absent flag counts as false.
  if (req.orphan.value_or(false)) {
    options.propagation_policy = "Orphan";
  } else if (req.force.value_or(false)) {
    options.propagation_policy = "Background";
    // Only a forced delete sets the grace period. Zero asks Kubernetes to delete at once, whereas
    // an unset field leaves the resource's default in place.
    options.grace_period_seconds = 0;
  } else {
    options.propagation_policy = "Foreground";
  }
  const auto& ref = res->node.resource_ref;
  if (auto st = o_.kubectl->DeleteResource(ctx, res->config, GVKOf(res->node), ref.name,
                                           ref.namespace_, options);
      !st) {
    return errors::Fail(gofmt::Errorf("error deleting resource: %w", st.error()));
  }
  // Reached only after the delete call has succeeded, so a refused or failed delete leaves no
  // event.
  LogAppEvent(
      ctx, res->app, kReasonResourceDeleted,
      gofmt::Sprintf("deleted resource %s/%s '%s'", req.group, req.kind, req.resource_name));
  return appsvc::ApplicationResponse{};
}

// Needs plain get access to the application, even when the tree has to be refreshed first.
errors::Result<v1alpha1::ApplicationTree> Server::ResourceTree(
    const context::Context& ctx, const appsvc::ResourcesQuery& q) const {
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace,
                                               q.application_name);
  if (!got) return errors::Fail(got.error());
  return GetAppResources(ctx, got->first);
}

// Access is checked once, before the subscription starts. Nothing is sent at that point: messages
// go out only from the change callback.
errors::Status Server::WatchResourceTree(grpc::ServerCall& call, const appsvc::ResourcesQuery& q,
                                         grpc::ServerWriter<v1alpha1::ApplicationTree>& out) const {
  const context::Context& ctx = call.context();
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace,
                                               q.application_name);
  if (!got) return errors::Fail(got.error());
  // With no cache there is nothing to follow, so the stream ends with success and no message.
  if (!o_.cache) return {};
  // Built once from the names in the query and the server's namespace, so the subscription and
  // each read use the same key.
  const std::string key = vorn::AppInstanceName(q.application_name, q.app_namespace, o_.ns);
  // Each change makes the callback read the tree again and send it whole, so a client can replace
  // its copy and has no differences to merge. A failed read or send is returned from the callback.
  return o_.cache->OnAppResourcesTreeChanged(ctx, key, [&]() -> errors::Status {
    v1alpha1::ApplicationTree tree;
    if (auto st = o_.cache->GetAppResourcesTree(key, &tree); !st) {
      return errors::Fail(gofmt::Errorf("error getting app resource tree: %w", st.error()));
    }
    return out.Send(tree);
  });
}

errors::Result<appsvc::ManagedResourcesResponse> Server::ManagedResources(
    const context::Context& ctx, const appsvc::ResourcesQuery& q) const {
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace,
                                               q.application_name);
  if (!got) return errors::Fail(got.error());
  const v1alpha1::Application& app = got->first;
  std::vector<v1alpha1::ResourceDiff> items;
  auto st = GetCachedAppState(ctx, app, [&]() -> errors::Status {
    if (!o_.cache) return errors::Fail("no application state cache is configured");
    // Emptied on each run for the same reason as the tree in GetAppResources: the reader may run
    // twice.
    items.clear();
    return o_.cache->GetAppManagedResources(app.InstanceName(o_.ns), &items);
  });
  if (!st) {
    return errors::Fail(
        gofmt::Errorf("error getting cached app managed resources: %w", st.error()));
  }
  // An empty filter matches everything. As a result an empty group means any group, not the core
  // group.
  auto differs = [](const std::string& wanted, const std::string& value) {
    return !wanted.empty() && wanted != value;
  };
  appsvc::ManagedResourcesResponse out;
  for (auto& item : items) {
    // Hooks are dropped before the filters count, so asking for kind Job does not bring back a Job
    // that is a hook. The other filters must all match.
    if (item.hook || differs(q.name, item.name) || differs(q.namespace_, item.namespace_) ||
        differs(q.group, item.group) || differs(q.kind, item.kind)) {
      continue;
    }
    // Items are moved out one by one in the order of the cache, and that order is the order of the
    // answer.
    out.items.push_back(std::move(item));
  }
  return out;
}

// The handlers capture this, so the Server has to outlive the registry's use of them. They only
// unpack the call's context, and the access checks are in the methods themselves.
void Server::RegisterResources(grpc::Registry& registry) {
  registry.Unary(appsvc::kGetResource,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourceRequest& r) {
                   return GetResource(call.context(), r);
                 });
  registry.Unary(appsvc::kPatchResource,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourcePatchRequest& r) {
                   return PatchResource(call.context(), r);
                 });
  registry.Unary(appsvc::kDeleteResource,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourceDeleteRequest& r) {
                   return DeleteResource(call.context(), r);
                 });
  registry.Unary(appsvc::kResourceTree,
                 [this](grpc::ServerCall& call, const appsvc::ResourcesQuery& q) {
                   return ResourceTree(call.context(), q);
                 });
  // The streaming handler passes the call itself, and WatchResourceTree takes the context from it.
  registry.ServerStream(appsvc::kWatchResourceTree,
                        [this](grpc::ServerCall& call, const appsvc::ResourcesQuery& q,
                               grpc::ServerWriter<v1alpha1::ApplicationTree>& out) {
                          return WatchResourceTree(call, q, out);
                        });
  registry.Unary(appsvc::kManagedResources,
                 [this](grpc::ServerCall& call, const appsvc::ResourcesQuery& q) {
                   return ManagedResources(call.context(), q);
                 });
}

}  // namespace vuvedu::server::application
