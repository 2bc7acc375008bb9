// The application service: the `Application` resources of the cluster the server works on,
// served as the API's ApplicationService.
//
//   application::Server service({.ns = "vorncd", .kubeclientset = kube, .appclientset = apps,
//                                .app_lister = lister, .app_informer = &informer,
//                                .cache = cache, .db = &db, .enf = &enforcer,
//                                .project_lock = lock, .settings_mgr = &settings,
//                                .project_lister = &projects});
//   service.Register(registry);   // "/application.ApplicationService/List", ".../Watch", ...
//
// The frame every method stands on (for whoever adds methods to this service):
//
// - Access to one application. Every call that addresses one application by name reads it
//   through GetAppEnforceRBAC, in one of its two forms: GetApplicationEnforceRBACInformer
//   (from the informer cache) and GetApplicationEnforceRBACClient (through the API). The check
//   answers so that the caller cannot tell what it may not see:
//     - no project named: a missing and a forbidden application are both PermissionDenied
//       "permission denied" (servicekit::ErrPermissionDenied());
//     - a project named that the caller may not use: PermissionDenied, whether or not the
//       application exists (it is read all the same);
//     - a project named that the caller may use: NotFound with the Kubernetes wording
//       (`applications.dovivudu.re "<name>" not found`) for a missing application, one of
//       another project and one whose own object name is refused.
//   Refusals are logged as warnings with the field "security" 2. Applications in a namespace
//   that is neither the control-plane namespace nor enabled are answered PermissionDenied by
//   name and left out of lists.
// - Further checks on the same call go through rbac() (server/servicekit/rbac.h): EnforceErr
//   (the enforcer's own error is returned unchanged) or Enforce (a plain yes or no), with the
//   caller's claims from the call's context.
// - Listings and watches keep an application through IsApplicationPermitted.
// - Audit events: LogAppEvent / LogResourceEvent with one of the reasons below and the action
//   text; the message is "<user> <action>" ("Unknown user" without a session).
// - Locks: creating, updating and deleting an application hold the read side of the project
//   lock (ProjectLock) of the application's effective project ("default" when it names none)
//   for the whole change; the project service takes the write side of the same key.
// - Reads of application objects are decoded copies: changing what a read returned never
//   changes the informer's cache.
//
// In core mode the call carries no user, the enforcer grants everything, and audit messages
// name "Unknown user"; every check still runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/indexer.h"
#include "platform/kube/informer.h"
#include "platform/kube/labels.h"
#include "reposerver/apiclient/clientset.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"
#include "util/log/log.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::vorn {
class ProjectLister;
class AuditLogger;
}  // namespace vuvedu::vorn
namespace vuvedu::rbac {
class Enforcer;
}
namespace vuvedu::keylock {
class KeyLock;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
}
namespace vuvedu::engine::kubectl {
class Kubectl;
}
namespace vuvedu::server::cache {
class Cache;
}

namespace vuvedu::server::application {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The resource of applications.
extern const kube::GroupVersionResource kApplicationsResource;

// RBAC names of this service.
inline constexpr char kResourceApplications[] = "applications";
inline constexpr char kResourceLogs[] = "logs";
inline constexpr char kResourceExec[] = "exec";
inline constexpr char kActionGet[] = "get";
inline constexpr char kActionCreate[] = "create";
inline constexpr char kActionUpdate[] = "update";
inline constexpr char kActionDelete[] = "delete";
inline constexpr char kActionSync[] = "sync";
inline constexpr char kActionOverride[] = "override";

// Reasons of audit events.
inline constexpr char kReasonResourceCreated[] = "ResourceCreated";
inline constexpr char kReasonResourceUpdated[] = "ResourceUpdated";
inline constexpr char kReasonResourceDeleted[] = "ResourceDeleted";
inline constexpr char kReasonOperationStarted[] = "OperationStarted";
inline constexpr char kReasonResourceActionRan[] = "ResourceActionRan";

// What the service is built from. Pointers and shared parts must outlive the service; those
// marked optional may be null.
struct ServerOptions {
  // The control-plane namespace: the default namespace of applications and of RBAC names.
  std::string ns;
  // The control-plane cluster: events and audit events (optional: no Kubernetes events).
  std::shared_ptr<kube::DynamicClient> kubeclientset;
  // The service's resources, read and written through the API.
  std::shared_ptr<kube::DynamicClient> appclientset;
  // The shared application cache and its informer; the service registers its broadcaster on
  // the informer (and removes it again when it goes).
  std::optional<kube::Lister> app_lister;
  kube::SharedIndexInformer* app_informer = nullptr;
  // The repository server (optional: validation against it and hard refreshes fail).
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset;
  // The shared application state cache: resource trees (optional: no health is inferred).
  std::shared_ptr<server::cache::Cache> cache;
  // Cluster access for validation (optional: validation against the repository server fails).
  std::shared_ptr<const engine::kubectl::Kubectl> kubectl;
  ::vuvedu::db::VornDB* db = nullptr;
  // The RBAC enforcer; null grants every check (only for tests of other parts).
  const rbac::Enforcer* enf = nullptr;
  // The keyed project lock shared with the project service (optional: a private one).
  std::shared_ptr<keylock::KeyLock> project_lock;
  ::vuvedu::settings::SettingsManager* settings_mgr = nullptr;
  const vorn::ProjectLister* project_lister = nullptr;
  // Namespaces (names or patterns) besides `ns` whose applications are served.
  std::vector<std::string> enabled_namespaces;
  // Reasons recorded as Kubernetes events ("all": every one; empty or "none": none).
  std::vector<std::string> enabled_event_reasons;
  bool sync_with_replace_allowed = false;
  // How long PodLogs holds the lines of the other pods while one pod has none (tests widen it).
  std::chrono::milliseconds pod_logs_merge_window{100};
  // For a server whose cluster may run no controller (core mode): a refresh wait (Get with
  // refresh, and the refresh a cache miss asks for) whose request sets no deadline ends after
  // this long, as an ended request ends it ("application refresh deadline exceeded"). Zero:
  // only the request's end ends it.
  std::chrono::nanoseconds controller_wait_limit{0};
  // Told once, when a refresh wait has gone unanswered for a few seconds, what is waited for,
  // where, and when the wait ends (optional).
  std::function<void(const std::string&)> controller_wait_notice;
};

// The capacity of the event queue of each watch and refresh wait: VUVEDU_WATCH_API_BUFFER_SIZE
// (default 1000, 0 to 2147483647), read once.
std::size_t WatchAPIBufferSize();

// The query's project list: `project` when it holds any entry, else the older `projects`.
const std::vector<std::string>& GetProjectsFromApplicationQuery(
    const appsvc::ApplicationQuery& query);

// The finalizer of a propagation policy (any letter case): "" ->
// "resources-finalizer.zuzure.redodire.re", "background" and "foreground" -> that finalizer
// with "/background" or "/foreground"; nullopt for any other policy.
std::optional<std::string> GetPropagationPolicyFinalizer(std::string_view policy);

// The sync windows as the API shows them (kind, schedule, duration, manual sync), in order.
std::vector<appsvc::ApplicationSyncWindow> ConvertSyncWindows(const v1alpha1::SyncWindows& windows);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Ends the watches still open (their calls end with success) and removes the broadcaster
  // from the informer.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Register(grpc::Registry& registry);

  // --- Reading ----------------------------------------------------------------------------

  // The applications the caller may see, filtered by the query's selector (a label selector;
  // "error parsing the selector: %w"), namespace, name (only the first application of that
  // name), projects and primary source repository, sorted by name. The list's resource version
  // is the informer's last synced one. Refused applications are left out silently.
  errors::Result<v1alpha1::ApplicationList> List(const context::Context& ctx,
                                                 const appsvc::ApplicationQuery& query) const;

  // One application, read through the API with the query's resource version, after the access
  // check ("get"). More than one project is InvalidArgument "multiple projects specified - the
  // get endpoint accepts either zero or one project". With `refresh` ("hard" exactly, else a
  // normal one) the refresh annotation is written and the call waits for the controller's
  // write-back (a newer version without the annotation) until its context ends ("application
  // refresh deadline exceeded"), or for ServerOptions::controller_wait_limit when the context
  // has no deadline and the limit is set; a hard refresh also asks the repository server to
  // recompute the application's details (failures only logged).
  errors::Result<v1alpha1::Application> Get(const context::Context& ctx,
                                            const appsvc::ApplicationQuery& query) const;

  // The Kubernetes events of the application (no resource name and UID given) or of one of its
  // resources, which must be in its cached resource tree ("get", from the informer cache).
  errors::Result<::vuvedu::apiclient::events::EventList> ListResourceEvents(
      const context::Context& ctx, const appsvc::ApplicationResourceEventsQuery& query) const;

  // The project's sync windows that apply to the application, those active now, and whether a
  // manual sync may start now ("get").
  errors::Result<appsvc::ApplicationSyncWindowsResponse> GetApplicationSyncWindows(
      const context::Context& ctx, const appsvc::ApplicationSyncWindowsQuery& query) const;

  // --- Changing ---------------------------------------------------------------------------

  // Creates the application ("create"). An identical stored one is the answer as it is; a
  // different one needs `upsert` (and "update") and is then updated with its labels and
  // annotations merged. An operation set on the new application is dropped.
  errors::Result<v1alpha1::Application> Create(const context::Context& ctx,
                                               const appsvc::ApplicationCreateRequest& req);
  // Replaces desired state, labels, annotations and finalizers ("update" on the sent object and
  // on the stored one).
  errors::Result<v1alpha1::Application> Update(const context::Context& ctx,
                                               const appsvc::ApplicationUpdateRequest& req);
  // Replaces the application's desired state; answers it as stored.
  errors::Result<v1alpha1::ApplicationSpec> UpdateSpec(
      const context::Context& ctx, const appsvc::ApplicationUpdateSpecRequest& req);
  // Applies a JSON patch ("json" or empty) or a merge patch ("merge") to the application
  // ("get", then "update"); other types are InvalidArgument "Patch type '%s' is not supported".
  // The patch is applied to the stored application that is written: after a write conflict,
  // again to the latest one, so that what others changed meanwhile stays. A `test` op that
  // fails is Aborted (the caller's read is out of date), another op that does not apply
  // FailedPrecondition. The result is validated as `validate` asks (default true).
  errors::Result<v1alpha1::Application> Patch(const context::Context& ctx,
                                              const appsvc::ApplicationPatchRequest& req);
  // Deletes the application ("get", then "delete"), first setting or removing the propagation
  // finalizer as `cascade` and `propagationPolicy` ask.
  errors::Result<appsvc::ApplicationResponse> Delete(const context::Context& ctx,
                                                     const appsvc::ApplicationDeleteRequest& req);

  // --- Watching ---------------------------------------------------------------------------

  // The Watch stream: the matching applications the caller may see as "ADDED" (unless a
  // resource version is given for a watch of all applications), then every change the
  // informer reports. Returns an error only before the first message; the stream then goes on
  // without holding a thread until the call's context ends.
  errors::Status Watch(grpc::ServerCall& call, const appsvc::ApplicationQuery& query,
                       grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out);

  // --- Live resources and the tree (resources.cc) ------------------------------------------
  //
  // The tree and the managed resources are what the cluster's controller wrote into the
  // shared cache; live objects are read, patched and deleted on the destination cluster, and
  // only when the application's tree holds them (with a UID). Core Secrets leave masked.

  // One live resource as JSON ("get"). The request's `version`, when set, is the API version
  // read; otherwise the node's.
  errors::Result<appsvc::ApplicationResourceResponse> GetResource(
      const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const;
  // Patches a live resource ("update", or its per-resource form, see GetAppLiveResource) with
  // `patch` of `patchType` (a Kubernetes patch content type) and answers the patched object.
  // A failed patch of a core Secret is "failed to patch Secret <ns>/<name>", without the cause.
  errors::Result<appsvc::ApplicationResourceResponse> PatchResource(
      const context::Context& ctx, const appsvc::ApplicationResourcePatchRequest& req) const;
  // Deletes a live resource ("delete", or its per-resource form): `orphan` orphans its
  // dependents (and wins over `force`), `force` deletes in the background at once, otherwise
  // in the foreground.
  errors::Result<appsvc::ApplicationResponse> DeleteResource(
      const context::Context& ctx, const appsvc::ApplicationResourceDeleteRequest& req) const;
  // The application's resource tree ("get").
  errors::Result<v1alpha1::ApplicationTree> ResourceTree(const context::Context& ctx,
                                                         const appsvc::ResourcesQuery& q) const;
  // Sends the whole tree each time the controller announces a change of it, until the call's
  // context ends (then success). Nothing is sent before the first change; a cache that cannot
  // announce changes ends the stream at once, with success.
  errors::Status WatchResourceTree(grpc::ServerCall& call, const appsvc::ResourcesQuery& q,
                                   grpc::ServerWriter<v1alpha1::ApplicationTree>& out) const;
  // The managed resources ("get") in the cache's order, without hooks, filtered by the query's
  // namespace, name, group and kind when given.
  errors::Result<appsvc::ManagedResourcesResponse> ManagedResources(
      const context::Context& ctx, const appsvc::ResourcesQuery& q) const;

  // --- Pod logs (logs.cc) --------------------------------------------------------------------

  // The PodLogs stream: the logs of the application's pods that the query selects (see
  // SelectPods in pod_logs.h), one Kubernetes log stream per pod with timestamps, merged in time
  // order with a window (100 ms), filtered by the query's text filter, ended by an entry with
  // `last` (the closing entry, or the first line after `untilTime`). "get" on the application
  // (from the informer cache), then "get" on "logs". No selected pod: success at once, nothing
  // sent. More pods than the setting server.maxPodLogsToRender allows (default 10):
  // InvalidArgument. A pod whose stream cannot be opened shows the error's text as one line
  // without pod name and time. Once the streams are open the call holds no thread of its own; it
  // ends with success when the client goes away.
  errors::Status PodLogs(grpc::ServerCall& call, const appsvc::ApplicationPodLogsQuery& query,
                         grpc::ServerWriter<appsvc::LogEntry>& out) const;

  // Helpers of the methods above that other methods of the service use as well.

  // Runs `read` (a read of the application's state from the cache). On a cache miss: when the
  // application has "ComparisonError" or "InvalidSpecError" conditions, fails with them
  // formatted ("Type: message;..."); otherwise asks the controller for a normal refresh through
  // Get (waiting for it under `ctx`; "error getting application by query: %w") and runs `read`
  // once more, answering its result.
  errors::Status GetCachedAppState(const context::Context& ctx, const v1alpha1::Application& app,
                                   const std::function<errors::Status()>& read) const;
  // The application's resource tree from the cache, through GetCachedAppState. Errors: "error
  // getting cached app resource tree: %w" (a final miss is also logged with a hint at the
  // cache's compression setting).
  errors::Result<v1alpha1::ApplicationTree> GetAppResources(const context::Context& ctx,
                                                            const v1alpha1::Application& app) const;
  // The client configuration of the application's destination cluster. Errors: "error
  // validating destination: %w", "error getting cluster REST config: %w".
  errors::Result<kube::RestConfig> GetApplicationClusterConfig(
      const context::Context& ctx, const v1alpha1::Application& app) const;

  // A live resource of an application, as GetAppLiveResource finds it.
  struct LiveResource {
    v1alpha1::ResourceNode node;
    kube::RestConfig config;
    v1alpha1::Application app;
  };
  // The tree node of the requested resource (`name`, `appNamespace` and `project` name the
  // application; `group`, `kind`, `namespace` and `resourceName` the resource), its
  // destination's configuration and the application, after the access check with `action`.
  // "update" and "delete" are checked in their per-resource form
  // "<action>/<group>/<kind>/<namespace>/<resourceName>" alone, unless the setting
  // "server.rbac.disableApplicationFineGrainedRBACInheritance" is false: then the plain action
  // first and, when that is "permission denied", the per-resource one. A resource missing from
  // the tree, or without UID, is InvalidArgument "<kind> <group> <name> not found as part of
  // application <app>".
  errors::Result<LiveResource> GetAppLiveResource(
      const context::Context& ctx, std::string_view action,
      const appsvc::ApplicationResourceRequest& req) const;
  // `object` with its values masked (the live position of the diff's secret masking, with the
  // sensitive annotations of the settings) when it is a Secret of the core group; otherwise
  // `object` as it is.
  errors::Result<nlohmann::json> ReplaceSecretValues(const nlohmann::json& object) const;

  // --- Manifests (manifests.cc) -------------------------------------------------------------

  // The manifests the repository server renders from the application's sources ("get"), in
  // source order, core Secrets masked. Several sources render all of them, those at the
  // 1-based `sourcePositions` at the paired `revisions`; one source renders at `revision` when
  // given.
  errors::Result<appsvc::reposerver::ManifestResponse> GetManifests(
      const context::Context& ctx, const appsvc::ApplicationManifestQuery& q) const;
  // The stream of GetManifestsWithFiles: the query, then the archive's chunks, relayed to the
  // repository server one by one; its answer comes back with core Secrets masked.
  errors::Result<appsvc::reposerver::ManifestResponse> GetManifestsWithFiles(
      grpc::ServerCall& call,
      grpc::ServerReader<appsvc::ApplicationManifestQueryWithFilesWrapper>& in) const;

  // What QueryRepoServer gathers for a project: the Helm and OCI repositories and credentials
  // it permits, the Helm options and the enabled source types.
  struct RepoServerQuery {
    std::vector<v1alpha1::Repository> helm_repos;
    std::vector<v1alpha1::RepoCreds> helm_creds;
    v1alpha1::HelmOptions helm_options;
    std::vector<v1alpha1::Repository> oci_repos;
    std::vector<v1alpha1::RepoCreds> oci_creds;
    std::map<std::string, bool> enabled_source_types;
  };
  using RepoServerAction = std::function<errors::Status(
      reposerver::apiclient::RepoServerServiceClient& client, const RepoServerQuery& query)>;
  // Opens a repository-server client (closed when the call ends), gathers `project`'s query
  // and runs `action` with both, answering its result. Errors: "error creating repo server
  // client: %w" and those of each read.
  errors::Status QueryRepoServer(const context::Context& ctx, const v1alpha1::AppProject& project,
                                 const RepoServerAction& action) const;

  // --- Revision metadata (revisions.cc) -----------------------------------------------------
  //
  // One revision of one source, described by the repository server. The source is the one at
  // `sourceIndex` (default 0) of the application's sources or, with `versionId`, of the
  // history entry with that id.

  // The commit's author, date, message, tags and signature ("get", read through the API; the
  // signature is checked when the project lists signature keys).
  errors::Result<v1alpha1::RevisionMetadata> RevisionMetadata(
      const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const;
  // The Helm chart's description, home and maintainers at the revision ("get"); a source
  // without chart is "no chart found for application: <name>".
  errors::Result<v1alpha1::ChartDetails> RevisionChartDetails(
      const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const;
  // The OCI artifact's metadata at the revision ("get").
  errors::Result<v1alpha1::OCIMetadata> GetOCIMetadata(
      const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const;

  // --- Sync, rollback and termination (sync.cc) --------------------------------------------
  //
  // None of them syncs: Sync and Rollback record an operation on the application for the
  // cluster's controller (refused with FailedPrecondition "another operation is already in
  // progress" while one is recorded), TerminateOperation marks the running one "Terminating".

  // Records a sync ("get", the project's sync windows, "sync"; "override" for local manifests
  // and, while "application.sync.requireOverridePrivilegeForRevisionSync" is true, for each
  // source whose revision the request changes). Revisions are resolved by the repository
  // server, except full commit SHAs of sources that are not Helm charts. Refused in a
  // FailedPrecondition: changed revisions or local manifests on an automatically synced
  // application (unless a dry run), an application being deleted, "Replace=true" while the
  // server does not allow it, local manifests in a project with signature keys.
  errors::Result<v1alpha1::Application> Sync(const context::Context& ctx,
                                             const appsvc::ApplicationSyncRequest& req) const;
  // Records a sync to the history entry `id` ("sync"); refused for automatically synced
  // applications and entries without source information.
  errors::Result<v1alpha1::Application> Rollback(
      const context::Context& ctx, const appsvc::ApplicationRollbackRequest& req) const;
  // Marks the running operation "Terminating" ("sync"), retrying write conflicts up to 10
  // times 100 ms apart (then Internal "Failed to terminate app. Too many conflicts").
  // InvalidArgument "Unable to terminate operation. No operation is in progress" when the
  // application has no operation or no operation state.
  errors::Result<appsvc::OperationTerminateResponse> TerminateOperation(
      const context::Context& ctx, const appsvc::OperationTerminateRequest& req) const;

  // --- Server-side diff (server_side_diff.cc) ---------------------------------------------

  // Compares live entry i with target manifest i ("get"): each target is applied to the
  // destination as a server-side dry run under the controller's field manager, and the
  // predicted state compared with the live one. Before anything is applied: every live entry
  // with a state must be one of the application's managed resources (PermissionDenied
  // otherwise) and name the object its state holds (InvalidArgument); a target must name the
  // same object as its entry, and a target without live state must be one the project
  // permits on the destination (PermissionDenied). The states of core Secrets come back
  // masked. The dry-run client's temporary kubeconfig is removed when the call ends, on
  // every path.
  errors::Result<appsvc::ApplicationServerSideDiffResponse> ServerSideDiff(
      const context::Context& ctx, const appsvc::ApplicationServerSideDiffQuery& q) const;

  // --- Resource actions (actions.cc) ---------------------------------------------------------
  //
  // Actions are scripts, configured per kind in the resource overrides or built in, that change
  // a live resource of the application or the application itself (requested as kind
  // "Application" of group "dovivudu.re" with the application's own name as resource name).

  // The actions the discovery scripts of the resource's kind offer ("get"); none for a kind
  // without discovery scripts. Errors: "error getting resource overrides: %w", "error getting
  // available actions: %w".
  errors::Result<appsvc::ResourceActionsListResponse> ListResourceActions(
      const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const;
  // Runs an action ("action/<group>/<kind>/<action>") with its parameters and writes the objects
  // it returns to the application's destination cluster. Every object is checked against the
  // project ("application is not permitted to manage %s/%s/%s in %s"), and every object to
  // create is created as a dry run, before the first write. An object to patch gets the merge
  // patch from the live object: its status part goes to the "status" sub-resource first (the
  // whole patch to the object when the kind has none), an empty patch is not sent. Records
  // "ResourceActionRan" for the application and, for a live resource, for the resource.
  errors::Result<appsvc::ApplicationResponse> RunResourceActionV2(
      const context::Context& ctx, const appsvc::ResourceActionRunRequestV2& req) const;
  // RunResourceActionV2 without parameters; logs a deprecation warning.
  errors::Result<appsvc::ApplicationResponse> RunResourceAction(
      const context::Context& ctx, const appsvc::ResourceActionRunRequest& req) const;

  // --- Links (links.cc) ----------------------------------------------------------------------

  // The links of the settings' "application.links" that apply to the application ("get",
  // through the API); "managedByURL" falls back to the settings' URL.
  errors::Result<appsvc::LinksResponse> ListLinks(const context::Context& ctx,
                                                  const appsvc::ListAppLinksRequest& req) const;
  // The links of "resource.links" that apply to a live resource of the application, or to the
  // application itself ("get"); a core Secret is seen masked. Links whose condition or template
  // fails are left out and logged. A destination the project does not permit is the error
  // "error getting destination cluster"; one that cannot be resolved leaves out "cluster" and
  // "project".
  errors::Result<appsvc::LinksResponse> ListResourceLinks(
      const context::Context& ctx, const appsvc::ApplicationResourceRequest& req) const;

  // --- The frame (see the file comment) -----------------------------------------------------

  using AppGetter = std::function<errors::Result<v1alpha1::Application>()>;
  using AppWithProject = std::pair<v1alpha1::Application, v1alpha1::AppProject>;

  // The access check: `project` as the caller named it (may be empty), `ns` and `name` as
  // requested (`ns` already defaulted). Answers the application and its effective project.
  // A project that is missing or does not admit the application's namespace is InvalidArgument
  // "app is not allowed in project %q, or the project does not exist".
  errors::Result<AppWithProject> GetAppEnforceRBAC(const context::Context& ctx,
                                                   std::string_view action,
                                                   const std::string& project,
                                                   const std::string& ns, const std::string& name,
                                                   const AppGetter& get_app) const;
  // The check reading from the informer cache; an empty `ns` is the control-plane namespace.
  errors::Result<AppWithProject> GetApplicationEnforceRBACInformer(const context::Context& ctx,
                                                                   std::string_view action,
                                                                   const std::string& project,
                                                                   const std::string& ns,
                                                                   const std::string& name) const;
  // The check reading through the API with `resource_version` (empty: the latest).
  errors::Result<AppWithProject> GetApplicationEnforceRBACClient(
      const context::Context& ctx, std::string_view action, const std::string& project,
      const std::string& ns, const std::string& name, const std::string& resource_version) const;

  // The application's effective project (merged with the global projects), when it admits the
  // application's namespace; else InvalidArgument "app is not allowed in project %q, or the
  // project does not exist" (lookup failures of other kinds are logged on `entry` first).
  errors::Result<v1alpha1::AppProject> GetAppProject(const context::Context& ctx,
                                                     const v1alpha1::Application& app,
                                                     const log::Entry& entry) const;

  // Whether the application belongs in a listing or watch for the caller with `claims`
  // (null: none): project set, minimum resource version (an unparsable version always
  // passes), name and namespace (when `name` is not empty), selector, enabled namespace and
  // "get", tested in that order.
  bool IsApplicationPermitted(const kube::Selector& selector, int64_t min_version,
                              const nlohmann::json* claims, const std::string& name,
                              const std::string& ns, const std::set<std::string>& projects,
                              const v1alpha1::Application& app) const;

  // The RBAC checks of this service's callers.
  const servicekit::RBAC& rbac() const { return rbac_; }

  // Audit events of the caller about an application or one of its resources.
  void LogAppEvent(const context::Context& ctx, const v1alpha1::Application& app,
                   std::string_view reason, std::string_view action) const;
  void LogResourceEvent(const context::Context& ctx, const v1alpha1::ResourceNode& node,
                        std::string_view reason, std::string_view action) const;

  // Fills in the health of each resource from the cached resource tree when the application
  // keeps it there (`status.resourceHealthSource` "appTree"); otherwise, and when the tree
  // cannot be read, leaves the application as it is. Never fails.
  void InferResourcesStatusHealth(v1alpha1::Application& app) const;

  // A change made anew on the latest stored application after a write conflict: the
  // application to write instead of the one given first, or the error that ends the update.
  using Rebase =
      std::function<errors::Result<v1alpha1::Application>(const v1alpha1::Application& latest)>;

  // Writes `updated`'s desired state, labels and annotations (merged into the current ones with
  // `merge`, else replacing them) and finalizers onto `current`, retrying write conflicts on a
  // fresh read after a growing, randomly lengthened wait, 10 attempts in all (then Internal
  // "Failed to update application. Too many conflicts"). With `rebase`, each retry writes what
  // `rebase` makes of the fresh read instead of `updated`. Records "ResourceUpdated" and waits for
  // the cache to catch up.
  errors::Result<v1alpha1::Application> UpdateApp(const context::Context& ctx,
                                                  v1alpha1::Application current,
                                                  const v1alpha1::Application& updated, bool merge,
                                                  const Rebase& rebase = nullptr) const;
  // Waits up to 2 s for the informer cache to hold `app` at its resource version or later;
  // logs a warning when it does not. Never fails.
  void WaitSync(const v1alpha1::Application& app) const;

  // `ns`, or the control-plane namespace when it is empty.
  std::string AppNamespaceOrDefault(const std::string& ns) const;
  // The control-plane namespace, or one of the enabled namespaces.
  bool IsNamespaceEnabled(const std::string& ns) const;
  // The applications resource of a namespace, through the API.
  kube::ResourceClient Applications(const std::string& ns) const;
  // The caller's user name for audit and log lines: "Unknown user" without one.
  static std::string UserOf(const context::Context& ctx);

  const ServerOptions& options() const { return o_; }
  // How many Watch streams are open.
  std::size_t OpenWatches() const;
  keylock::KeyLock& ProjectLock() const { return *o_.project_lock; }

 private:
  struct Broadcast;
  struct Watches;

  // The registrations of the methods of each file.
  void RegisterResources(grpc::Registry& registry);
  void RegisterManifests(grpc::Registry& registry);
  void RegisterRevisions(grpc::Registry& registry);
  void RegisterSync(grpc::Registry& registry);
  void RegisterServerSideDiff(grpc::Registry& registry);

  void RegisterLogs(grpc::Registry& registry);
  void RegisterActions(grpc::Registry& registry);
  void RegisterLinks(grpc::Registry& registry);

  // The object an action or a resource link is about: a live resource of the application read
  // from its cluster (with its tree node), or the application itself (no node), after the
  // access check with `action`; with the application and its destination's configuration.
  struct LiveObject;
  errors::Result<LiveObject> GetUnstructuredLiveResourceOrApp(
      const context::Context& ctx, std::string_view action,
      const appsvc::ApplicationResourceRequest& req) const;

  errors::Status ValidateAndNormalizeApp(const context::Context& ctx, v1alpha1::Application& app,
                                         v1alpha1::AppProject& project, bool validate) const;
  // The guarded update. With `rebase`, the change is made by `rebase` on the application read
  // here and on every fresh read after a write conflict (`updated` then only names the
  // application and its project); a change made after a conflict is checked again without the
  // repository server.
  errors::Result<v1alpha1::Application> ValidateAndUpdateApp(
      const context::Context& ctx, v1alpha1::Application updated, bool merge, bool validate,
      std::string_view action, const std::string& project, const Rebase& rebase = nullptr) const;
  void HardRefreshDetails(const context::Context& ctx, const v1alpha1::Application& as_read,
                          const v1alpha1::Application& patched,
                          const v1alpha1::AppProject& project) const;

  ServerOptions o_;
  servicekit::RBAC rbac_;
  std::unique_ptr<vorn::AuditLogger> audit_logger_;
  std::unique_ptr<Broadcast> broadcast_;
  std::shared_ptr<Watches> watches_;
  int informer_handler_ = 0;
};

}  // namespace vuvedu::server::application
