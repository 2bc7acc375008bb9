/*
 * Implements the read side of the project service, the helpers for reading, writing and validating
 * projects, and the gRPC registration. Calls that name a project check the caller's right to get
 * it before anything is fetched; List filters its result instead. Most reads fetch the project
 * straight from the API server through Read, while the detailed and global views go through the
 * informer-backed lister projects_. Settings, database and session objects are held as plain
 * pointers and must outlive the Server.
 */
#include "server/project/project.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/keylock/keylock.h"
#include "platform/kube/informer.h"
#include "server/deeplinks/deeplinks.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/audit.h"
#include "util/vorn/project.h"

namespace vuvedu::server::project {

const kube::GroupVersionResource kAppProjectsResource{"dovivudu.re", "v1alpha1", "appprojects"};

namespace {

const kube::GroupVersionResource kEventsResource{"", "v1", "events"};
// Stands in for the user in events when the context carries no user name.
constexpr char kUnknownUser[] = "Unknown user";
constexpr char kProjectLinksKey[] = "project.links";

}  // namespace

// Without a `project_lock` the server makes its own, which then serialises only the work done
// through this instance. Pass the shared lock when other holders must exclude each other on the
// same project.
Server::Server(std::string ns, std::shared_ptr<kube::DynamicClient> kubeclientset,
               std::shared_ptr<kube::DynamicClient> appclientset, const rbac::Enforcer* enf,
               std::shared_ptr<keylock::KeyLock> project_lock,
               ::vuvedu::session::SessionManager* session_mgr,
               const rbac::RBACPolicyEnforcer* policy_enf, kube::SharedIndexInformer* proj_informer,
               ::vuvedu::settings::SettingsManager* settings_mgr, ::vuvedu::db::VornDB* db,
               const std::vector<std::string>& enabled_event_reasons)
    : ns_(std::move(ns)),
      enf_(enf),
      policy_enf_(policy_enf),
      appclientset_(std::move(appclientset)),
      kubeclientset_(std::move(kubeclientset)),
      project_lock_(project_lock ? std::move(project_lock) : std::make_shared<keylock::KeyLock>()),
      session_mgr_(session_mgr),
      settings_mgr_(settings_mgr),
      db_(db) {
  // Tests the member, because the parameter was moved from in the initialiser list. Without this
  // client there is no audit logger, and LogEvent does nothing.
  if (kubeclientset_) {
    audit_logger_ = std::make_unique<vorn::AuditLogger>(kubeclientset_, ns_, "vuvedu-server",
                                                        enabled_event_reasons);
  }
  // projects_ stays null without an informer. GetDetailedProject and GetGlobalProjects dereference
  // it, so a server that offers them must be built with one.
  if (proj_informer != nullptr) {
    projects_ = vorn::NewProjectLister(
        proj_informer->MakeLister({kAppProjectsResource.group, kAppProjectsResource.resource}));
  }
}

Server::~Server() = default;

std::shared_ptr<Server> NewServer(
    std::string ns, std::shared_ptr<kube::DynamicClient> kubeclientset,
    std::shared_ptr<kube::DynamicClient> appclientset, const rbac::Enforcer* enf,
    std::shared_ptr<keylock::KeyLock> project_lock, ::vuvedu::session::SessionManager* session_mgr,
    const rbac::RBACPolicyEnforcer* policy_enf, kube::SharedIndexInformer* proj_informer,
    ::vuvedu::settings::SettingsManager* settings_mgr, ::vuvedu::db::VornDB* db,
    const std::vector<std::string>& enabled_event_reasons) {
  return std::make_shared<Server>(std::move(ns), std::move(kubeclientset), std::move(appclientset),
                                  enf, std::move(project_lock), session_mgr, policy_enf,
                                  proj_informer, settings_mgr, db, enabled_event_reasons);
}

// --- Shared steps ------------------------------------------------------------------------------

kube::ResourceClient Server::Projects() const {
  // Every project access goes through here, which confines the server to its own namespace.
  return appclientset_->Resource(kAppProjectsResource).Namespace(ns_);
}

// Does no permission check and returns the tokens as stored; callers enforce first and normalise
// when they hand the project out. It asks the API server, not the informer's cache, so the result
// does not lag behind recent writes.
errors::Result<v1alpha1::AppProject> Server::Read(const context::Context& ctx,
                                                  const std::string& name) const {
  auto object = Projects().Get(ctx, name);
  if (!object) return std::unexpected(object.error());
  return codec::FromJSONValue<v1alpha1::AppProject>(*object);
}

// Update replaces the object instead of merging into it, so pass a complete project. The return
// value is decoded from the API server's answer and so includes what the server changed, such as a
// new resource version.
errors::Result<v1alpha1::AppProject> Server::Write(const context::Context& ctx,
                                                   const v1alpha1::AppProject& project) const {
  auto written = Projects().Update(ctx, codec::ToJSONValue(project));
  if (!written) return std::unexpected(written.error());
  return codec::FromJSONValue<v1alpha1::AppProject>(*written);
}

// Checks the project's own rules first and parses its policies only if these hold. An error of the
// first check is passed on as it is; one of the second becomes an invalid argument with the prefix
// "policy syntax error: ".
errors::Status Server::ValidateProject(v1alpha1::AppProject& project) {
  if (auto st = project.ValidateProject(); !st) return st;
  if (auto st = rbac::ValidatePolicy(project.ProjectPoliciesString()); !st) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      gofmt::Sprintf("policy syntax error: %s", st.error().message())));
  }
  return {};
}

void Server::LogEvent(const context::Context& ctx, const v1alpha1::AppProject& project,
                      std::string_view reason, std::string_view action) const {
  if (!audit_logger_) return;
  std::string user = ::vuvedu::session::Username(ctx);
  if (user.empty()) user = kUnknownUser;
  // The user goes in twice, inside the message and as a separate argument. For user "admin" and
  // action "created project" the message reads "admin created project".
  audit_logger_->LogAppProjEvent(project, {.type = "Normal", .reason = std::string(reason)},
                                 gofmt::Sprintf("%s %s", user, std::string(action)), user);
}

// --- Reads -------------------------------------------------------------------------------------

errors::Result<v1alpha1::AppProjectList> Server::List(const context::Context& ctx,
                                                      const projectpkg::ProjectQuery&) const {
  auto listed = Projects().List(ctx);
  if (!listed) return std::unexpected(listed.error());
  auto list = codec::FromJSONValue<v1alpha1::AppProjectList>(*listed);
  if (!list) return std::unexpected(list.error());
  // The caller is worked out once from the context and then asked about each project in turn.
  const auto caller = enf_.For(ctx);
  // Projects the caller may not get are dropped without an error, so a caller with no rights sees
  // an empty list and not a refusal. The tokens are not normalised here, unlike in Get.
  std::erase_if(list->items, [&](const v1alpha1::AppProject& p) {
    return !caller.Enforce(rbac::kResourceProjects, rbac::kActionGet, p.metadata.name);
  });
  return list;
}

errors::Result<v1alpha1::AppProject> Server::Get(const context::Context& ctx,
                                                 const projectpkg::ProjectQuery& query) const {
  // The check comes before the read, so a caller without the right gets the same refusal whether
  // or not the project exists.
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, query.name); !st) {
    return std::unexpected(st.error());
  }
  auto project = Read(ctx, query.name);
  if (!project) return project;
  project->NormalizeJWTTokens();
  return project;
}

errors::Result<projectpkg::DetailedProjectsResponse> Server::GetDetailedProject(
    const context::Context& ctx, const projectpkg::ProjectQuery& query) const {
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, query.name); !st) {
    return std::unexpected(st.error());
  }
  // Looks the project up through the lister and adds the repositories and clusters scoped to it,
  // which is why the database and the settings are needed as well.
  auto scoped = vorn::GetAppProjectWithScopedResources(ctx, query.name, *projects_, ns_,
                                                       *settings_mgr_, *db_);
  if (!scoped) return std::unexpected(scoped.error());
  scoped->project.NormalizeJWTTokens();
  projectpkg::DetailedProjectsResponse out;
  // Has to run while scoped->project is still whole; it is moved into the answer at the end.
  out.global_projects = vorn::GetGlobalProjects(scoped->project, *projects_, *settings_mgr_);
  out.repositories.reserve(scoped->repositories.size());
  // Repositories and clusters leave the server only in their Sanitized form. The loop variable is
  // not const because Normalize works on the repository itself.
  for (auto& repo : scoped->repositories) out.repositories.push_back(repo.Normalize().Sanitized());
  out.clusters.reserve(scoped->clusters.size());
  for (const auto& cluster : scoped->clusters) out.clusters.push_back(cluster.Sanitized());
  out.project = std::move(scoped->project);
  return out;
}

errors::Result<projectpkg::GlobalProjectsResponse> Server::GetGlobalProjects(
    const context::Context& ctx, const projectpkg::ProjectQuery& query) const {
  // Going through Get brings its permission check and its errors along, so neither is repeated
  // here.
  auto project = Get(ctx, query);
  if (!project) return std::unexpected(project.error());
  return projectpkg::GlobalProjectsResponse{
      .items = vorn::GetGlobalProjects(*project, *projects_, *settings_mgr_)};
}

errors::Result<::vuvedu::apiclient::events::EventList> Server::ListEvents(
    const context::Context& ctx, const projectpkg::ProjectQuery& query) const {
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, query.name); !st) {
    return std::unexpected(st.error());
  }
  // The project is read first because the selector needs its uid, which the query does not carry.
  auto project = Read(ctx, query.name);
  if (!project) return std::unexpected(project.error());
  // The commas mean "and". The uid matters because a project can be deleted and created again
  // under the same name; events of the earlier object are then left out.
  const std::string selector =
      fmt::format("involvedObject.name={},involvedObject.uid={},involvedObject.namespace={}",
                  project->metadata.name, project->metadata.uid, project->metadata.namespace_);
  // Events are read with the general cluster client where there is one; otherwise the project
  // client has to do.
  const auto& events_client = kubeclientset_ ? kubeclientset_ : appclientset_;
  auto listed = events_client->Resource(kEventsResource)
                    .Namespace(ns_)
                    .List(ctx, {.field_selector = selector});
  if (!listed) return std::unexpected(listed.error());
  return codec::FromJSONValue<::vuvedu::apiclient::events::EventList>(*listed);
}

errors::Result<projectpkg::SyncWindowsResponse> Server::GetSyncWindowsState(
    const context::Context& ctx, const projectpkg::SyncWindowsQuery& query) const {
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, query.name); !st) {
    return std::unexpected(st.error());
  }
  auto project = Read(ctx, query.name);
  if (!project) return std::unexpected(project.error());
  // Works out which windows are open at the time of the call, and an error in doing so fails the
  // whole request.
  auto active = v1alpha1::Active(project->spec.sync_windows);
  if (!active) return std::unexpected(active.error());
  projectpkg::SyncWindowsResponse out;
  // With no active window the field keeps its default value, and the caller gets an answer without
  // windows, not an error.
  if (v1alpha1::HasWindows(*active)) out.windows = std::move(*active);
  return out;
}

errors::Result<::vuvedu::apiclient::application::LinksResponse> Server::ListLinks(
    const context::Context& ctx, const projectpkg::ListProjectLinksRequest& req) const {
  if (auto st = enf_.EnforceErr(ctx, rbac::kResourceProjects, rbac::kActionGet, req.name); !st) {
    // The reason for the refusal goes to the log only; the caller is told just the project's name.
    // The other reads return the enforcer's error itself.
    log::WithField("project", req.name)
        .Warn(gofmt::Sprintf("unauthorized access to project, error=%v", st.error()));
    return std::unexpected(
        errors::Error(gofmt::Sprintf("unauthorized access to project %v", req.name)));
  }
  auto project = Read(ctx, req.name);
  if (!project) return std::unexpected(project.error());
  // The token lists are nobody's business in a link.
  project->status = {};
  // Converted after the status is cleared, because this JSON is what the link templates can read
  // from.
  const nlohmann::json project_object = codec::ToJSONValue(*project);
  auto links = settings_mgr_->GetDeepLinks(kProjectLinksKey);
  if (!links) {
    return std::unexpected(
        gofmt::Errorf("failed to read application deep links from configmap: %w", links.error()));
  }
  // The first three arguments are null, so a project link can refer to project data only.
  const nlohmann::json obj =
      deeplinks::CreateDeepLinksObject(nullptr, nullptr, nullptr, &project_object);
  auto evaluated = deeplinks::EvaluateDeepLinksResponse(obj, project->metadata.name, *links);
  // A link that fails to evaluate does not fail the call: the errors are joined into one log line,
  // and the response is returned regardless.
  if (!evaluated.errors.empty()) {
    log::Error(gofmt::Sprintf("errorList while evaluating project deep links, %v",
                              fmt::format("{}", fmt::join(evaluated.errors, ", "))));
  }
  // A member of a local variable is not moved implicitly on return, so without std::move the
  // response would be copied.
  return std::move(evaluated.response);
}

// --- Registration ------------------------------------------------------------------------------

void Server::Register(grpc::Registry& registry) const {
  // Each handler only passes the call's context and request on. No permission is checked at this
  // level, so every method bound here has to enforce its own. The lambdas keep a bare `this`,
  // which means the Server must stay alive as long as the registry can dispatch to it.
  registry.Unary(projectpkg::kCreateToken,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectTokenCreateRequest& req) {
                   return CreateToken(call.context(), req);
                 });
  registry.Unary(projectpkg::kDeleteToken,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectTokenDeleteRequest& req) {
                   return DeleteToken(call.context(), req);
                 });
  registry.Unary(projectpkg::kCreate,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectCreateRequest& req) {
                   return Create(call.context(), req);
                 });
  // List is given the query like the other reads but ignores it, so a name in the request does not
  // narrow the result.
  registry.Unary(projectpkg::kList,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return List(call.context(), query);
                 });
  registry.Unary(projectpkg::kGetDetailedProject,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return GetDetailedProject(call.context(), query);
                 });
  registry.Unary(projectpkg::kGet,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return Get(call.context(), query);
                 });
  registry.Unary(projectpkg::kGetGlobalProjects,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return GetGlobalProjects(call.context(), query);
                 });
  registry.Unary(projectpkg::kUpdate,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectUpdateRequest& req) {
                   return Update(call.context(), req);
                 });
  // Delete shares the ProjectQuery type with the reads, so a change to that message touches both.
  registry.Unary(projectpkg::kDelete,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return Delete(call.context(), query);
                 });
  registry.Unary(projectpkg::kListEvents,
                 [this](grpc::ServerCall& call, const projectpkg::ProjectQuery& query) {
                   return ListEvents(call.context(), query);
                 });
  registry.Unary(projectpkg::kGetSyncWindowsState,
                 [this](grpc::ServerCall& call, const projectpkg::SyncWindowsQuery& query) {
                   return GetSyncWindowsState(call.context(), query);
                 });
  registry.Unary(projectpkg::kListLinks,
                 [this](grpc::ServerCall& call, const projectpkg::ListProjectLinksRequest& req) {
                   return ListLinks(call.context(), req);
                 });
}

}  // namespace vuvedu::server::project
