/*
 * Holds the common ground of the application service: start and stop, the access check, the audit
 * events and the registration of its calls. GetAppEnforceRBAC is the centre. Two wrappers hand it
 * a way to read the application, from the lister or from the API, and it returns the application
 * with its project or an error that gives little away. The constructor connects the informer to
 * the broadcaster and the destructor undoes that after stopping the watches. The audit logger is
 * optional, and the event methods do nothing without it.
 */
#include "server/application/application.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/status.h"
#include "server/application/internal.h"
#include "server/deeplinks/deeplinks.h"
#include "util/gofmt/gofmt.h"
#include "util/rbac/enforcer.h"
#include "util/security/security.h"
#include "util/session/session.h"
#include "util/vorn/audit.h"
#include "util/vorn/project.h"

namespace vuvedu::server::application {

const kube::GroupVersionResource kApplicationsResource{"dovivudu.re", "v1alpha1", "applications"};

namespace {

constexpr char kUnknownUser[] = "Unknown user";

}  // namespace

errors::Error AppNotFoundError(const std::string& name) {
  return errors::Error(errors::Code::kNotFound,
                       gofmt::Sprintf("applications.dovivudu.re %q not found", name));
}

std::size_t WatchAPIBufferSize() {
  return static_cast<std::size_t>(common::WatchAPIBufferSize());
}

// The "project" list wins when it has entries, otherwise "projects" is used, and the two are not
// merged. The result refers into the query, so it must not outlive it. Both empty gives an empty
// list, which IsApplicationPermitted takes as no limit when it is passed on as its projects.
const std::vector<std::string>& GetProjectsFromApplicationQuery(
    const appsvc::ApplicationQuery& query) {
  return query.project.empty() ? query.projects : query.project;
}

errors::Result<v1alpha1::Application> DecodeApplication(const nlohmann::json& object) {
  return codec::FromJSONValue<v1alpha1::Application>(object);
}

Server::Server(ServerOptions options)
    : o_(std::move(options)),
      rbac_(o_.enf),
      broadcast_(std::make_unique<Broadcast>()),
      watches_(std::make_shared<Watches>()) {
  // A caller that passes its own lock shares it with this server; otherwise the server makes one,
  // so project_lock is set from here on.
  if (!o_.project_lock) o_.project_lock = std::make_shared<keylock::KeyLock>();
  // Without a cluster client audit_logger_ stays null, and the two event methods return at once.
  if (o_.kubeclientset) {
    audit_logger_ = std::make_unique<vorn::AuditLogger>(o_.kubeclientset, o_.ns, "vuvedu-server",
                                                        o_.enabled_event_reasons);
  }
  if (o_.app_informer != nullptr) {
    // The id that comes back is kept, since the destructor needs it to remove the handler again.
    informer_handler_ = o_.app_informer->AddEventHandler(
        broadcast::InformerHandler<v1alpha1::Application, AppEventRecord>(
            broadcast_->handler,
            [](const nlohmann::json& object) -> std::optional<v1alpha1::Application> {
              auto app = DecodeApplication(object);
              // An object that does not decode yields no application here and raises no error.
              if (!app) return std::nullopt;
              return std::move(*app);
            }));
  }
}

Server::~Server() {
  // Watches are stopped first, while the informer handler is still in place. An id of 0 means that
  // no handler was added.
  watches_->StopAll();
  if (o_.app_informer != nullptr && informer_handler_ != 0) {
    o_.app_informer->RemoveEventHandler(informer_handler_);
  }
}

// --- Namespaces, users and checks --------------------------------------------------------------

std::string Server::AppNamespaceOrDefault(const std::string& ns) const {
  // An empty namespace means the server's own.
  return ns.empty() ? o_.ns : ns;
}

bool Server::IsNamespaceEnabled(const std::string& ns) const {
  return security::IsNamespaceEnabled(ns, o_.ns, o_.enabled_namespaces);
}

kube::ResourceClient Server::Applications(const std::string& ns) const {
  return o_.appclientset->Resource(kApplicationsResource).Namespace(ns);
}

// The result is never empty, so log entries and event messages have a name to show even when the
// context carries no user.
std::string Server::UserOf(const context::Context& ctx) {
  std::string user = ::vuvedu::session::Username(ctx);
  return user.empty() ? kUnknownUser : user;
}

// --- The access check --------------------------------------------------------------------------

errors::Result<Server::AppWithProject> Server::GetAppEnforceRBAC(
    const context::Context& ctx, std::string_view action, const std::string& project,
    const std::string& ns, const std::string& name, const AppGetter& get_app) const {
  // There are two ways through. Without a project, a missing application, a failed read and a
  // refusal all end as permission denied, so nothing tells them apart. With a project the user has
  // rights in, the answer for a missing, refused or misplaced application is not-found. The log
  // gets the real reason in either case.
  log::Entry entry =
      log::WithFields({{"user", UserOf(ctx)}, {"application", name}, {"namespace", ns}});
  auto refused = [&](const std::string& stored_project, const errors::Error& why) {
    entry.WithFields({{"project", stored_project}, {"security", 2}})
        .Warn(gofmt::Sprintf("user tried to %s application which they do not have access to: %s",
                             std::string(action), why.message()));
  };
  // This first check uses the project the caller named, which may be wrong; the stored one is
  // compared further down.
  if (!project.empty()) {
    auto allowed = rbac_.EnforceErr(ctx, kResourceApplications, action,
                                    security::RBACName(o_.ns, project, ns, name));
    if (!allowed) {
      refused(project, allowed.error());
      // Read all the same, so that the answer's timing does not tell whether it exists.
      (void)get_app();
      return std::unexpected(servicekit::ErrPermissionDenied());
    }
  }
  auto app = get_app();
  if (!app) {
    // Not-found is told openly just to a caller who passed the check for the named project. Other
    // read errors are logged and answered as permission denied.
    if (kube::IsNotFound(app.error())) {
      if (!project.empty()) return std::unexpected(AppNotFoundError(name));
      entry.Warn("application does not exist");
      return std::unexpected(servicekit::ErrPermissionDenied());
    }
    entry.Error(gofmt::Sprintf("failed to get application: %s", app.error().message()));
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  // Checked again with the application's own project, because the first check proved rights in the
  // named project and not in the stored one.
  auto allowed = rbac_.EnforceErr(ctx, kResourceApplications, action, app->RBACName(o_.ns));
  if (!allowed) {
    refused(app->spec.project, allowed.error());
    // Must read the same as the answer for a missing application, or the caller could learn that
    // it exists elsewhere.
    if (!project.empty()) return std::unexpected(AppNotFoundError(name));
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  // Reached by a user with rights in both projects who names the wrong one. Asking for project a
  // while the application is in b passes both checks and ends here as not found.
  if (!project.empty() && project != app->spec.GetProject()) {
    entry.WithFields({{"project", app->spec.project}, {"security", 2}})
        .Warn(gofmt::Sprintf(
            "user tried to %s application in project %s, but the application is in project %s",
            std::string(action), project, app->spec.GetProject()));
    return std::unexpected(AppNotFoundError(name));
  }
  // Loaded last, so a user who failed a check above does not learn anything about the project.
  auto proj = GetAppProject(ctx, *app, entry);
  if (!proj) return std::unexpected(proj.error());
  return AppWithProject(std::move(*app), std::move(*proj));
}

errors::Result<Server::AppWithProject> Server::GetApplicationEnforceRBACInformer(
    const context::Context& ctx, std::string_view action, const std::string& project,
    const std::string& ns, const std::string& name) const {
  // Resolved once, so the permission check and the read work on the same namespace.
  const std::string namespace_ = AppNamespaceOrDefault(ns);
  return GetAppEnforceRBAC(
      ctx, action, project, namespace_, name, [&]() -> errors::Result<v1alpha1::Application> {
        // The check sits inside the getter, so it runs at the point of the read and its error goes
        // through the same handling as a failed read.
        if (!IsNamespaceEnabled(namespace_)) {
          return std::unexpected(security::NamespaceNotPermittedError(namespace_));
        }
        auto object = o_.app_lister->Namespace(namespace_).Get(ctx, name);
        // Passed on unchanged, because GetAppEnforceRBAC looks at the error to tell not-found from
        // other failures.
        if (!object) return std::unexpected(object.error());
        return DecodeApplication(**object);
      });
}

errors::Result<Server::AppWithProject> Server::GetApplicationEnforceRBACClient(
    const context::Context& ctx, std::string_view action, const std::string& project,
    const std::string& ns, const std::string& name, const std::string& resource_version) const {
  const std::string namespace_ = AppNamespaceOrDefault(ns);
  return GetAppEnforceRBAC(
      ctx, action, project, namespace_, name, [&]() -> errors::Result<v1alpha1::Application> {
        if (!IsNamespaceEnabled(namespace_)) {
          return std::unexpected(security::NamespaceNotPermittedError(namespace_));
        }
        // Asks the API and not the lister, at the resource version given by the caller.
        auto object =
            Applications(namespace_).Get(ctx, name, {.resource_version = resource_version});
        if (!object) return std::unexpected(object.error());
        return DecodeApplication(*object);
      });
}

errors::Result<v1alpha1::AppProject> Server::GetAppProject(const context::Context& ctx,
                                                           const v1alpha1::Application& app,
                                                           const log::Entry& entry) const {
  auto proj = vorn::GetAppProject(ctx, app, *o_.project_lister, o_.ns, *o_.settings_mgr, *o_.db);
  if (proj) return proj;
  // A missing project, or one the application may not use, is an ordinary outcome and not logged.
  // Other errors are logged here, since the caller gets one message for all of them and would not
  // see the cause.
  if (!kube::IsNotFound(proj.error()) &&
      !vorn::IsErrApplicationNotAllowedToUseProject(proj.error())) {
    entry.WithFields({{"project", app.spec.project}, {"security", 2}})
        .Warn(gofmt::Sprintf("error getting app project: %s", proj.error().message()));
  }
  return std::unexpected(errors::Error(
      errors::Code::kInvalidArgument,
      gofmt::Sprintf("app is not allowed in project %q, or the project does not exist",
                     app.spec.project)));
}

bool Server::IsApplicationPermitted(const kube::Selector& selector, int64_t min_version,
                                    const nlohmann::json* claims, const std::string& name,
                                    const std::string& ns, const std::set<std::string>& projects,
                                    const v1alpha1::Application& app) const {
  // The conditions below must all hold. An empty project set and an empty name set no limit.
  if (!projects.empty() && !projects.contains(app.spec.GetProject())) return false;
  bool parsed = false;
  const int64_t version = ParseResourceVersion(app.metadata.resource_version, &parsed);
  // An application at exactly min_version passes: with 100, version 99 is dropped and 100 kept. A
  // version that does not parse is not dropped here.
  if (parsed && version < min_version) return false;
  // The namespace counts only together with a name; without a name, ns is ignored.
  if (!name.empty() && (app.metadata.name != name || app.metadata.namespace_ != ns)) return false;
  if (!selector.Matches(app.metadata.labels)) return false;
  if (!IsNamespaceEnabled(app.metadata.namespace_)) return false;
  // Takes the claims directly, so it needs no request context.
  return rbac_.EnforceClaims(claims, kResourceApplications, kActionGet, app.RBACName(o_.ns));
}

// --- Audit events --------------------------------------------------------------------------------

void Server::LogAppEvent(const context::Context& ctx, const v1alpha1::Application& app,
                         std::string_view reason, std::string_view action) const {
  if (!audit_logger_) return;
  const std::string user = UserOf(ctx);
  // The user goes in front of the action text: "admin" and "ran action restart" give "admin ran
  // action restart".
  const std::string message = gofmt::Sprintf("%s %s", user, std::string(action));
  std::map<std::string, std::string> labels;
  // Labels need all three of these to be looked up. If one is missing, the event is still logged,
  // with no labels.
  if (o_.project_lister != nullptr && o_.settings_mgr != nullptr && o_.db != nullptr) {
    labels = vorn::GetAppEventLabels(ctx, app, *o_.project_lister, o_.ns, *o_.settings_mgr, *o_.db);
  }
  audit_logger_->LogAppEvent(app, {.type = "Normal", .reason = std::string(reason)}, message, user,
                             labels);
}

// The counterpart for a single resource of the tree; it takes the node and adds no labels.
void Server::LogResourceEvent(const context::Context& ctx, const v1alpha1::ResourceNode& node,
                              std::string_view reason, std::string_view action) const {
  if (!audit_logger_) return;
  const std::string user = UserOf(ctx);
  const std::string message = gofmt::Sprintf("%s %s", user, std::string(action));
  audit_logger_->LogResourceEvent(node, {.type = "Normal", .reason = std::string(reason)}, message,
                                  user);
}

// --- Registration --------------------------------------------------------------------------------

void Server::Register(grpc::Registry& registry) {
  // The handlers capture this, so the server must outlive the calls made through the registry.
  // Unary handlers pass on the context alone.
  registry.Unary(appsvc::kList, [this](grpc::ServerCall& call, const appsvc::ApplicationQuery& q) {
    return List(call.context(), q);
  });
  registry.Unary(appsvc::kGet, [this](grpc::ServerCall& call, const appsvc::ApplicationQuery& q) {
    return Get(call.context(), q);
  });
  registry.Unary(appsvc::kListResourceEvents,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationResourceEventsQuery& q) {
                   return ListResourceEvents(call.context(), q);
                 });
  registry.Unary(appsvc::kGetApplicationSyncWindows,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationSyncWindowsQuery& q) {
                   return GetApplicationSyncWindows(call.context(), q);
                 });
  registry.Unary(appsvc::kCreate,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationCreateRequest& r) {
                   return Create(call.context(), r);
                 });
  registry.Unary(appsvc::kUpdate,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationUpdateRequest& r) {
                   return Update(call.context(), r);
                 });
  registry.Unary(appsvc::kUpdateSpec,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationUpdateSpecRequest& r) {
                   return UpdateSpec(call.context(), r);
                 });
  registry.Unary(appsvc::kPatch,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationPatchRequest& r) {
                   return Patch(call.context(), r);
                 });
  registry.Unary(appsvc::kDelete,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationDeleteRequest& r) {
                   return Delete(call.context(), r);
                 });
  // Watch receives the whole call and a writer, because it sends events over time instead of
  // returning one response.
  registry.ServerStream(appsvc::kWatch,
                        [this](grpc::ServerCall& call, const appsvc::ApplicationQuery& q,
                               grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out) {
                          return Watch(call, q, out);
                        });
  // The remaining groups add their calls to the same registry.
  RegisterResources(registry);
  RegisterManifests(registry);
  RegisterRevisions(registry);
  RegisterSync(registry);
  RegisterServerSideDiff(registry);
  RegisterActions(registry);
  RegisterLinks(registry);
  RegisterLogs(registry);
}

}  // namespace vuvedu::server::application
