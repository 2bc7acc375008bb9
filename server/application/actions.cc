// Resource actions: listing the actions a resource offers, running one, and writing what it
// returns to the application's destination cluster.
#include "server/application/actions.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "pkg/codec/codec.h"
#include "platform/jsonmergepatch/jsonmergepatch.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "server/application/internal.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/lua/lua.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"

namespace vuvedu::server::application {

using nlohmann::json;

// Divides a merge patch into the part for the status sub-resource and the rest.
// {"spec":{"replicas":2},"status":{"phase":"Paused"}} becomes {"status":{"phase":"Paused"}} and
// {"spec":{"replicas":2}}. A part with nothing to send stays unset, which tells the caller to skip
// that request.
errors::Result<StatusPatchParts> SplitStatusPatch(std::string_view patch) {
  // With exceptions turned off, bad input comes back as a discarded value and is reported as an
  // ordinary error.
  json decoded = json::parse(patch, nullptr, false);
  if (decoded.is_discarded()) return errors::Fail("invalid JSON in merge patch");
  // A merge patch may be any JSON value by its standard, but only an object has a "status" member
  // to split off.
  if (!decoded.is_object()) {
    return errors::Fail(errors::Error(gofmt::Sprintf("merge patch is a JSON %s, not an object",
                                                     std::string(decoded.type_name()))));
  }
  auto status = decoded.find("status");
  // Without a status the original text is passed on as it came, not encoded again.
  if (status == decoded.end()) return StatusPatchParts{.rest = std::string(patch)};
  // The value is wrapped under "status" again, because the sub-resource takes a patch of the whole
  // object's shape. A null status is kept as well, since null in a merge patch means removal.
  StatusPatchParts parts{.status = json{{"status", std::move(*status)}}.dump()};
  decoded.erase(status);
  // A patch that held only a status leaves an empty object here, and `rest` stays unset.
  if (!decoded.empty()) parts.rest = decoded.dump();
  return parts;
}

namespace {

// JSON text of an object that may hold text a script made (not always valid UTF-8).
errors::Result<std::string> Encode(const json& object) {
  try {
    // `dump` throws on text that is not valid UTF-8. Catching it here turns bad script output into
    // an error result instead of an exception leaving the request handler.
    return object.dump();
  } catch (const json::exception& e) {
    return errors::Fail(errors::Error(jsonread::LibraryMessage(e.what())));
  }
}

// True when the request names the application object as its own resource, for example application
// "shop" with resource name "shop". An Application managed by another one normally has a different
// name and is handled like other resources.
bool IsApplicationItself(const appsvc::ApplicationResourceRequest& req) {
  return req.kind == v1alpha1::kApplicationKind && req.group == v1alpha1::kGroup &&
         req.name == req.resource_name;
}

// The discovery scripts of the object's kind, run; none without scripts.
errors::Result<std::vector<v1alpha1::ResourceAction>> GetAvailableActions(const lua::VM& vm,
                                                                          const json& object) {
  auto scripts = vm.GetResourceActionDiscovery(object);
  if (!scripts) {
    return errors::Fail(gofmt::Errorf("error getting Lua discovery script: %w", scripts.error()));
  }
  if (scripts->empty()) return std::vector<v1alpha1::ResourceAction>{};
  // The scripts run on the live object, so the actions offered can depend on its current state and
  // not just on its kind.
  auto actions = vm.ExecuteResourceActionDiscovery(object, *scripts);
  if (!actions) {
    return errors::Fail(gofmt::Errorf("error executing Lua discovery script: %w", actions.error()));
  }
  return actions;
}

// Whether the project lets the application manage `object` on `cluster`.
errors::Status VerifyResourcePermitted(const context::Context& ctx, ::vuvedu::db::VornDB& db,
                                       const v1alpha1::Cluster& cluster,
                                       const v1alpha1::AppProject& project, const json& object) {
  // Kind, name and namespace come from the object itself and not from the request, because a
  // script may return objects other than the one it was run on.
  const kube::GroupVersionKind gvk = kube::GroupVersionKindOf(object);
  const std::string name = kube::NameOf(object);
  const std::string ns = kube::NamespaceOf(object);
  auto permitted = project.IsResourcePermitted(
      gvk.group, gvk.kind, name, ns, &cluster,
      [&](const std::string& project_name) -> errors::Result<std::vector<v1alpha1::Cluster>> {
        auto clusters = db.GetProjectClusters(ctx, project_name);
        if (!clusters) {
          return errors::Fail(
              gofmt::Errorf("failed to get project clusters: %w", clusters.error()));
        }
        return clusters;
      });
  // Two different failures: here the check could not be completed, below it was completed and the
  // answer was no.
  if (!permitted) {
    return errors::Fail(
        gofmt::Errorf("error checking resource permissions: %w", permitted.error()));
  }
  if (!*permitted) {
    return errors::Fail(errors::Error(gofmt::Sprintf(
        "application is not permitted to manage %s/%s/%s in %s", gvk.group, gvk.kind, name, ns)));
  }
  return {};
}

// Patches the live object into `updated` with a merge patch; a kind with a status sub-resource
// ignores status changes sent to the object itself, so they go to the sub-resource first.
errors::Status PatchLiveResource(const context::Context& ctx,
                                 const engine::kubectl::Kubectl& kubectl,
                                 const kube::RestConfig& config, const json& live,
                                 const json& updated) {
  // The patch holds only the differences: a replica count going from 1 to 2 gives
  // {"spec":{"replicas":2}}. Fields the script removed appear as null, and a changed array is sent
  // whole.
  auto patch = Encode(jsonmergepatch::CreateMergePatch(live, updated));
  if (!patch)
    return errors::Fail(gofmt::Errorf("error calculating merge patch: %w", patch.error()));
  // The script changed nothing, so no request is sent.
  if (*patch == "{}") return {};
  auto parts = SplitStatusPatch(*patch);
  if (!parts) return errors::Fail(gofmt::Errorf("error splitting status patch: %w", parts.error()));
  // The target is read from the object the script returned, while the differences were taken
  // against the live one.
  const kube::GroupVersionKind gvk = kube::GroupVersionKindOf(updated);
  const std::string name = kube::NameOf(updated);
  const std::string ns = kube::NamespaceOf(updated);
  std::optional<std::string> remaining = parts->rest;
  if (parts->status) {
    auto sent = kubectl.PatchResource(ctx, config, gvk, name, ns, kube::PatchType::kMerge,
                                      *parts->status, "status");
    if (!sent) {
      // Not found is the one error that is tolerated, as it is how a kind without the sub-resource
      // answers. If the object itself is missing, the patch below fails and reports it.
      if (!kube::IsNotFound(sent.error())) {
        return errors::Fail(gofmt::Errorf("error patching resource: %w", sent.error()));
      }
      // No status sub-resource: the object takes its status with the rest.
      remaining = *patch;
    }
  }
  // Unset when the patch held only a status and the sub-resource took it, so one request is
  // enough. With both parts present the status has already been written when this one is sent.
  if (remaining) {
    auto sent =
        kubectl.PatchResource(ctx, config, gvk, name, ns, kube::PatchType::kMerge, *remaining);
    if (!sent) return errors::Fail(gofmt::Errorf("error patching resource: %w", sent.error()));
  }
  return {};
}

}  // namespace

// Finds the object to act on and checks the caller's right for `action` on the way. `node` is set
// only for a resource inside the application; for the application itself it stays empty, and
// `RunResourceActionV2` later reads that to choose which events to log.
errors::Result<Server::LiveObject> Server::GetUnstructuredLiveResourceOrApp(
    const context::Context& ctx, std::string_view action,
    const appsvc::ApplicationResourceRequest& req) const {
  if (IsApplicationItself(req)) {
    auto got =
        GetApplicationEnforceRBACInformer(ctx, action, req.project, req.app_namespace, req.name);
    if (!got) return errors::Fail(got.error());
    // Fetched before the application is moved into the result, since the lookup still needs it.
    auto config = GetApplicationClusterConfig(ctx, got->first);
    if (!config) {
      return errors::Fail(
          gofmt::Errorf("error getting application cluster config: %w", config.error()));
    }
    LiveObject out{.app = std::move(got->first), .config = std::move(*config)};
    // Scripts and overrides find the kind by the object's own apiVersion and kind.
    if (out.app.api_version.empty()) out.app.api_version = std::string(v1alpha1::kAPIVersion);
    if (out.app.kind.empty()) out.app.kind = std::string(v1alpha1::kApplicationKind);
    // Encoded only after apiVersion and kind are filled in, so that both reach the JSON the
    // scripts see.
    out.object = codec::ToJSONValue(out.app);
    return out;
  }
  auto res = GetAppLiveResource(ctx, action, req);
  if (!res) return errors::Fail(res.error());
  const auto& ref = res->node.resource_ref;
  // Reads the object from the destination cluster with the config found for the application, so
  // scripts and patches start from its current state.
  auto object =
      o_.kubectl->GetResource(ctx, res->config, GVKOf(res->node), ref.name, ref.namespace_);
  if (!object) return errors::Fail(gofmt::Errorf("error getting resource: %w", object.error()));
  return LiveObject{.object = std::move(*object),
                    .node = std::move(res->node),
                    .app = std::move(res->app),
                    .config = std::move(res->config)};
}

// Needs only the right to read the resource. Listing an action therefore does not mean that the
// caller may run it; running has its own permission.
errors::Result<appsvc::ResourceActionsListResponse> Server::ListResourceActions(
    const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const {
  auto res = GetUnstructuredLiveResourceOrApp(ctx, kActionGet, req);
  if (!res) return errors::Fail(res.error());
  auto overrides = o_.settings_mgr->GetResourceOverrides();
  if (!overrides) {
    return errors::Fail(gofmt::Errorf("error getting resource overrides: %w", overrides.error()));
  }
  // The overrides are read for each request, so changed action scripts in the settings take effect
  // without a restart.
  const lua::VM vm{.resource_overrides = std::move(*overrides)};
  auto actions = GetAvailableActions(vm, res->object);
  if (!actions) {
    return errors::Fail(gofmt::Errorf("error getting available actions: %w", actions.error()));
  }
  return appsvc::ResourceActionsListResponse{.actions = std::move(*actions)};
}

errors::Result<appsvc::ApplicationResponse> Server::RunResourceAction(
    const context::Context& ctx, const appsvc::ResourceActionRunRequest& req) const {
  log::WithFields({{"action", req.action},
                   {"application", req.name},
                   {"app-namespace", req.app_namespace},
                   {"project", req.project},
                   {"user", ::vuvedu::session::Username(ctx)}})
      .Warn(
          "RunResourceAction was called. RunResourceAction is deprecated and will be removed in "
          "a future release. Use RunResourceActionV2 instead.");
  // Copies the fields across and leaves the action parameters at their default, as they are not
  // taken from the older request. Permission checks and events happen in the newer method, so both
  // entry points behave alike.
  return RunResourceActionV2(ctx, {.name = req.name,
                                   .namespace_ = req.namespace_,
                                   .resource_name = req.resource_name,
                                   .version = req.version,
                                   .group = req.group,
                                   .kind = req.kind,
                                   .action = req.action,
                                   .app_namespace = req.app_namespace,
                                   .project = req.project});
}

// Runs in stages: authorize and read the object, run the script, check everything it returned,
// write, then log. The script only returns objects and the operation wanted for each; the writing
// is done here, after the checks.
errors::Result<appsvc::ApplicationResponse> Server::RunResourceActionV2(
    const context::Context& ctx, const appsvc::ResourceActionRunRequestV2& req) const {
  const appsvc::ApplicationResourceRequest resource_req = ResourceRequestOf(req);
  // The right names group, kind and action, for example "action/apps/Deployment/restart", so a
  // policy can allow one action on one kind. For the core group the second part is empty:
  // "action//Pod/name".
  const std::string permission =
      gofmt::Sprintf("%s/%s/%s/%s", "action", req.group, req.kind, req.action);
  auto res = GetUnstructuredLiveResourceOrApp(ctx, permission, resource_req);
  if (!res) return errors::Fail(res.error());
  // Every patch starts from the object as it was read.
  if (auto live = Encode(res->object); !live) {
    // Only tests that the object can be encoded; the text is dropped. A failure ends the request
    // before the script runs, not halfway through the writes.
    return errors::Fail(gofmt::Errorf("error marshaling live object: %w", live.error()));
  }
  auto overrides = o_.settings_mgr->GetResourceOverrides();
  if (!overrides) {
    return errors::Fail(gofmt::Errorf("error getting resource overrides: %w", overrides.error()));
  }
  const lua::VM vm{.resource_overrides = std::move(*overrides)};
  auto action = vm.GetResourceAction(res->object, req.action);
  if (!action) {
    return errors::Fail(gofmt::Errorf("error getting Lua resource action: %w", action.error()));
  }
  // Gives the changed or new objects with their operations. Nothing has been written to the
  // cluster at this point.
  auto impacted =
      vm.ExecuteResourceAction(res->object, action->action_lua, req.resource_action_parameters);
  if (!impacted) {
    return errors::Fail(gofmt::Errorf("error executing Lua resource action: %w", impacted.error()));
  }

  std::optional<v1alpha1::Application> listed;
  // The lister's copy of the application is fetched only if there is something to write. An action
  // that returns no objects skips the write stage but is still logged as run.
  if (!impacted->empty()) {
    auto object =
        o_.app_lister->Namespace(AppNamespaceOrDefault(req.app_namespace)).Get(ctx, req.name);
    if (!object) return errors::Fail(object.error());
    auto app = DecodeApplication(**object);
    if (!app) return errors::Fail(app.error());
    listed = std::move(*app);
  }
  // Loaded even when there is nothing to write, so an application whose project can't be resolved
  // fails in both cases.
  auto project =
      GetAppProject(ctx, res->app, log::WithFields(deeplinks::GetAppLogFields(res->app)));
  if (!project) return errors::Fail(project.error());

  if (listed) {
    // The cluster is needed for the project's permission check; the requests themselves use
    // `res->config`.
    auto cluster = vorn::GetDestinationCluster(ctx, listed->spec.destination, *o_.db);
    if (!cluster) return errors::Fail(cluster.error());
    // Nothing is written unless every object is permitted and every creation would succeed.
    for (const auto& resource : *impacted) {
      const json& object = *resource.unstructured_obj;
      if (auto st = VerifyResourcePermitted(ctx, *o_.db, *cluster, *project, object); !st) {
        return errors::Fail(st.error());
      }
      // A dry run lets the cluster reject a creation, for instance because the name is taken,
      // before anything is changed. Patches get only the permission check here.
      if (resource.operation == lua::K8SOperation::kCreate) {
        auto created = o_.kubectl->CreateResource(
            ctx, res->config, kube::GroupVersionKindOf(object), kube::NameOf(object),
            kube::NamespaceOf(object), object, kube::WriteOptions{.dry_run = true});
        if (!created) return errors::Fail(created.error());
      }
    }
    for (const auto& resource : *impacted) {
      const json& object = *resource.unstructured_obj;
      // Tests that the script's object can be encoded before it is sent, so invalid text gives a
      // clear error. The encoded text itself is not used.
      if (auto encoded = Encode(object); !encoded) {
        return errors::Fail(gofmt::Errorf("error marshaling new object: %w", encoded.error()));
      }
      switch (resource.operation) {
        case lua::K8SOperation::kPatch:
          // The differences are taken against the object as it was read before the script ran.
          if (auto st = PatchLiveResource(ctx, *o_.kubectl, res->config, res->object, object);
              !st) {
            return errors::Fail(st.error());
          }
          break;
        case lua::K8SOperation::kCreate: {
          // The same call as in the checking loop, now without the dry run. It can still fail if
          // the cluster changed in between.
          auto created = o_.kubectl->CreateResource(
              ctx, res->config, kube::GroupVersionKindOf(object), kube::NameOf(object),
              kube::NamespaceOf(object), object, kube::WriteOptions{});
          if (!created) {
            return errors::Fail(gofmt::Errorf("error creating resource: %w", created.error()));
          }
          break;
        }
      }
    }
  }

  // Reached only after every write succeeded, so a failed action leaves no "ran action" event. An
  // action on a resource is logged on the application, with the resource's group, kind and name,
  // and on the resource; an action on the application itself is logged once.
  if (res->node) {
    const auto& ref = res->node->resource_ref;
    LogAppEvent(ctx, res->app, kReasonResourceActionRan,
                gofmt::Sprintf("ran action %s on resource %s/%s/%s", req.action, ref.group,
                               ref.kind, ref.name));
    LogResourceEvent(ctx, *res->node, kReasonResourceActionRan, "ran action " + req.action);
  } else {
    LogAppEvent(ctx, res->app, kReasonResourceActionRan, "ran action " + req.action);
  }
  return appsvc::ApplicationResponse{};
}

// The handlers capture `this`, so the server must outlive the registry's use of them. The older
// and the newer run method are both registered, which keeps existing clients working.
void Server::RegisterActions(grpc::Registry& registry) {
  registry.Unary(appsvc::kListResourceActions,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourceRequest& r) {
                   return ListResourceActions(call.context(), r);
                 });
  registry.Unary(appsvc::kRunResourceAction,
                 [this](grpc::ServerCall& call, const appsvc::ResourceActionRunRequest& r) {
                   return RunResourceAction(call.context(), r);
                 });
  registry.Unary(appsvc::kRunResourceActionV2,
                 [this](grpc::ServerCall& call, const appsvc::ResourceActionRunRequestV2& r) {
                   return RunResourceActionV2(call.context(), r);
                 });
}

}  // namespace vuvedu::server::application
