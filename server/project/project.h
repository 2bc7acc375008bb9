// The project service: the AppProject resources of the control-plane namespace served as the
// API's ProjectService: create, list, read, update and delete projects, their Kubernetes events,
// their active sync windows and deep links, and the tokens of project roles.
//
//   auto service = project::NewServer(ns, kube_clientset, app_clientset, enforcer, project_lock,
//                                     session_mgr, policy_enforcer, project_informer,
//                                     settings_mgr, db, {"all"});
//   if (auto st = service->NormalizeProjs(); !st) ...   // once, before the server serves
//   service->Register(registry);                        // "/project.ProjectService/..."
//
// Every method passes an RBAC check before it answers anything (servicekit::RBAC, with the
// caller's claims from the call's context):
//
//   "projects"     get, create, update, delete   on the project name
//   "clusters"     update                        on a destination's `server` as written
//                                                ("" for one given by name)
//   "repositories" update                        on a source repository URL as written
//
// The error form's PermissionDenied is answered unchanged. A caller without "projects get"
// sees the same refusal whether or not the project exists; the token methods hold the same rule
// for "projects update" (or membership of the role).
//
// Reads said to go "through the API" reach the Kubernetes API server with the call's context;
// the detailed project and the global projects come from the informer cache, which may lag.
// Errors of the Kubernetes API are returned unchanged (the server's error step maps them to
// gRPC codes: NotFound, Aborted for a conflict, ...).
//
// Locks: Update, Delete, an upserting Create and each attempt of the token methods hold the
// write side of the project lock (shared with the application and application set services,
// which take its read side) for their project while they check and write. Nothing else locks.
//
// Successful changes are recorded as audit events ("<user> <action>", "Unknown user" without a
// session): "ResourceCreated" ("created project", "created token"), "ResourceUpdated"
// ("updated project"), "ResourceDeleted" ("deleted project", "deleted token").
//
// The Server holds only what it was built with and is never written after construction: all
// methods may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apiclient/project/project.h"
#include "platform/kube/dynamic.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::kube {
class SharedIndexInformer;
}
namespace vuvedu::keylock {
class KeyLock;
}
namespace vuvedu::rbac {
class Enforcer;
class RBACPolicyEnforcer;
}  // namespace vuvedu::rbac
namespace vuvedu::session {
class SessionManager;
}
namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::vorn {
class AuditLogger;
class ProjectLister;
}  // namespace vuvedu::vorn

namespace vuvedu::server::project {

namespace projectpkg = ::vuvedu::apiclient::project;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The resource of projects.
extern const kube::GroupVersionResource kAppProjectsResource;

// Audit event reasons and actions.
inline constexpr char kReasonResourceCreated[] = "ResourceCreated";
inline constexpr char kReasonResourceUpdated[] = "ResourceUpdated";
inline constexpr char kReasonResourceDeleted[] = "ResourceDeleted";

class Server {
 public:
  // See NewServer. Pointers and shared parts must outlive the server; `enf` may be null only in
  // tests of other parts (every check passes).
  Server(std::string ns, std::shared_ptr<kube::DynamicClient> kubeclientset,
         std::shared_ptr<kube::DynamicClient> appclientset, const rbac::Enforcer* enf,
         std::shared_ptr<keylock::KeyLock> project_lock,
         ::vuvedu::session::SessionManager* session_mgr, const rbac::RBACPolicyEnforcer* policy_enf,
         kube::SharedIndexInformer* proj_informer,
         ::vuvedu::settings::SettingsManager* settings_mgr, ::vuvedu::db::VornDB* db,
         const std::vector<std::string>& enabled_event_reasons);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Register(grpc::Registry& registry) const;

  // --- Projects --------------------------------------------------------------------------

  // Creates the project ("projects create"), its role policies normalised and validated
  // ("error validating project: %w"). When it exists already, the stored desired state is compared with
  // the requested one (an empty and an absent namespaced-resource whitelist count as equal):
  // equal answers the stored project with nothing written; different is InvalidArgument
  // "existing project spec is different; use upsert flag to force update; difference in keys
  // ..." unless `upsert`, which needs "projects update" and then runs Update's checks under
  // the lock before it replaces the stored spec (metadata and status kept). Without `project`:
  // InvalidArgument "missing payload 'project' in request". A stored project that cannot be
  // read back: Internal "unable to check existing project details: %v".
  errors::Result<v1alpha1::AppProject> Create(const context::Context& ctx,
                                              const projectpkg::ProjectCreateRequest& req) const;

  // Every project of the namespace the caller may get ("projects get" as a filter), in list
  // order, with the list's metadata; an empty list when it may see none.
  errors::Result<v1alpha1::AppProjectList> List(const context::Context& ctx,
                                                const projectpkg::ProjectQuery& query) const;

  // The project ("projects get"), read through the API, its token lists brought into
  // agreement in the answer only.
  errors::Result<v1alpha1::AppProject> Get(const context::Context& ctx,
                                           const projectpkg::ProjectQuery& query) const;

  // The project merged with the global projects that apply to it, those global projects, and
  // the repositories (normalised, without credentials) and clusters (without credentials)
  // scoped to it; from the informer cache ("projects get").
  errors::Result<projectpkg::DetailedProjectsResponse> GetDetailedProject(
      const context::Context& ctx, const projectpkg::ProjectQuery& query) const;

  // Get's check and read, then the global projects that apply to the project.
  errors::Result<projectpkg::GlobalProjectsResponse> GetGlobalProjects(
      const context::Context& ctx, const projectpkg::ProjectQuery& query) const;

  // Replaces the project ("projects update"), after these checks, under the lock:
  //   - "clusters update" on each destination added or removed (destinations compared by
  //     `server`, else by `name`; the object is the `server` as written), requested order
  //     first, then the stored order; each once;
  //   - "repositories update" on each source repository added or removed, each once;
  //   - when any of the four resource lists changed (order counts; an empty and an absent
  //     namespaced whitelist are alike), "clusters update" on every destination server of the
  //     requested project;
  //   - no application of the project may lose its permitted source or destination:
  //     InvalidArgument "as a result of project update %d applications source became invalid
  //     and %d applications destination became invalid" (each part only when not 0). An
  //     application without server and name counts as an invalid destination; one whose
  //     cluster cannot be found is left out of the destination count.
  // The first refusal is the answer and nothing is written. The requested resource version
  // decides the write (a stale one answers the API's conflict).
  errors::Result<v1alpha1::AppProject> Update(const context::Context& ctx,
                                              const projectpkg::ProjectUpdateRequest& req) const;

  // Deletes the project ("projects delete") when no application uses it ("project is
  // referenced by %d applications"). "default" is refused before any check: InvalidArgument
  // "name 'default' is reserved and cannot be deleted".
  errors::Result<projectpkg::EmptyResponse> Delete(const context::Context& ctx,
                                                   const projectpkg::ProjectQuery& query) const;

  // The Kubernetes events about the project ("projects get"), as the API lists them.
  errors::Result<::vuvedu::apiclient::events::EventList> ListEvents(
      const context::Context& ctx, const projectpkg::ProjectQuery& query) const;

  // The project's sync windows that are active now ("projects get"); an empty list when none.
  errors::Result<projectpkg::SyncWindowsResponse> GetSyncWindowsState(
      const context::Context& ctx, const projectpkg::SyncWindowsQuery& query) const;

  // The links of the settings' "project.links" that apply to the project (its token lists left
  // out of what links see). A refused "projects get" is the plain error "unauthorized access to
  // project <name>"; links that fail to evaluate are logged and left out.
  errors::Result<::vuvedu::apiclient::application::LinksResponse> ListLinks(
      const context::Context& ctx, const projectpkg::ListProjectLinksRequest& req) const;

  // --- Role tokens -----------------------------------------------------------------------
  //
  // Both run one attempt at a time inside a retry on conflict (kube::kDefaultBackoff: at most
  // 4 attempts, the lock released during the waits); each attempt reads the project afresh.
  // The caller must pass "projects update" on the project, or belong to the role (a value of
  // its group claims, under the policy enforcer's scopes, among the role's groups). A caller
  // who does neither gets the enforcer's refusal whether or not the project or role exists.

  // Signs a token "proj:<project>:<role>" with `expiresIn` (none when 0 or less) and `id` (a
  // new UUID when empty), records {iat, exp, id} in the role's two token lists and answers the
  // token. Errors: the API's for a missing project (allowed caller), "error validating project:
  // %w", NotFound "project '%s' does not have role '%s'" (allowed caller), InvalidArgument
  // "Token id '%s' has been used. ", InvalidArgument for signing or parsing failures.
  errors::Result<projectpkg::ProjectTokenResponse> CreateToken(
      const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const;

  // Removes the record (by `id` when given and held, else by `iat`) from the role's two lists.
  // A missing role or record is success with nothing written (for an allowed caller).
  errors::Result<projectpkg::EmptyResponse> DeleteToken(
      const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const;

  // --- Start-up --------------------------------------------------------------------------

  // Brings the token lists of every stored project into agreement, writing only the projects
  // that change; a write conflict reads the project again and retries at once, at most 3
  // attempts per project. Internal "Error retrieving project list: %s", "Error retrieving
  // project: %s" and, after 3 conflicts, "Failed normalize project %s"; other write failures
  // are logged and skipped.
  errors::Status NormalizeProjs() const;

 private:
  class ClusterCache;

  kube::ResourceClient Projects() const;
  // The stored project through the API (the API's error unchanged).
  errors::Result<v1alpha1::AppProject> Read(const context::Context& ctx,
                                            const std::string& name) const;
  // Writes `project` through the API (an update; the API's error unchanged).
  errors::Result<v1alpha1::AppProject> Write(const context::Context& ctx,
                                             const v1alpha1::AppProject& project) const;
  // The project's own validation, then its role policies' (InvalidArgument "policy syntax
  // error: %s").
  static errors::Status ValidateProject(v1alpha1::AppProject& project);
  // Update's checks of `requested` against `stored` (see Update); called with the project's
  // lock held.
  errors::Status CheckUpdate(const context::Context& ctx, const v1alpha1::AppProject& requested,
                             const v1alpha1::AppProject& stored) const;
  // The desired state of the applications of project `name` ("default" for those that name
  // none), listed through the API.
  errors::Result<std::vector<v1alpha1::ApplicationSpec>> ProjectApplications(
      const context::Context& ctx, const std::string& name) const;
  // Records an audit event about the project.
  void LogEvent(const context::Context& ctx, const v1alpha1::AppProject& project,
                std::string_view reason, std::string_view action) const;

  // What one attempt of a token method works on: the project read afresh and the index of the
  // role in it (-1: no such role), with the project's lock held. The caller is checked first
  // (see the role token methods above); an invalid project is "error validating project: %w".
  struct TokenTarget;
  errors::Result<TokenTarget> LockTokenTarget(const context::Context& ctx,
                                              const std::string& project,
                                              const std::string& role) const;
  errors::Result<projectpkg::ProjectTokenResponse> CreateTokenAttempt(
      const context::Context& ctx, const projectpkg::ProjectTokenCreateRequest& req) const;
  errors::Result<projectpkg::EmptyResponse> DeleteTokenAttempt(
      const context::Context& ctx, const projectpkg::ProjectTokenDeleteRequest& req) const;

  const std::string ns_;
  const servicekit::RBAC enf_;
  const rbac::RBACPolicyEnforcer* policy_enf_;
  const std::shared_ptr<kube::DynamicClient> appclientset_;
  const std::shared_ptr<kube::DynamicClient> kubeclientset_;
  std::unique_ptr<vorn::AuditLogger> audit_logger_;
  const std::shared_ptr<keylock::KeyLock> project_lock_;
  ::vuvedu::session::SessionManager* session_mgr_;
  std::unique_ptr<vorn::ProjectLister> projects_;  // over the project informer's cache
  ::vuvedu::settings::SettingsManager* settings_mgr_;
  ::vuvedu::db::VornDB* db_;
};

// A new Server from the parts the API server holds: its namespace, Kubernetes client (events)
// and resource client (projects and applications), RBAC enforcer, the project lock it shares
// with the application services, the session manager (signs role tokens), the policy enforcer
// (group claim scopes), the project informer (its cache), the settings manager, the storage
// (clusters and repositories) and the event reasons recorded as Kubernetes events ("all",
// "none" or a list).
std::shared_ptr<Server> NewServer(
    std::string ns, std::shared_ptr<kube::DynamicClient> kubeclientset,
    std::shared_ptr<kube::DynamicClient> appclientset, const rbac::Enforcer* enf,
    std::shared_ptr<keylock::KeyLock> project_lock, ::vuvedu::session::SessionManager* session_mgr,
    const rbac::RBACPolicyEnforcer* policy_enf, kube::SharedIndexInformer* proj_informer,
    ::vuvedu::settings::SettingsManager* settings_mgr, ::vuvedu::db::VornDB* db,
    const std::vector<std::string>& enabled_event_reasons);

}  // namespace vuvedu::server::project
