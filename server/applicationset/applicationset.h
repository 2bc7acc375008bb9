// The application set service: the cluster's `ApplicationSet` resources served as the API's
// ApplicationSetService. It reads, lists, watches, creates (and upserts), deletes and previews
// application sets; this program runs no application set controller, so the applications of a
// stored set are made by the cluster's own controller. The service generates applications
// itself only to preview them: a dry-run create and Generate run generation in process and
// store nothing.
//
//   applicationset::Server service({.ns = "vorncd", .enf = &enforcer, .client = client,
//                                   .appclientset = client, .appset_informer = &informer,
//                                   .appset_lister = lister, .project_lock = lock, ...});
//   service.Register(registry);   // "/applicationset.ApplicationSetService/Get", ...
//
// Rules every method follows:
// - The namespace of a request is its namespace field, or `ns` when that is empty; only `ns` and
//   the namespaces `enabled_namespaces` matches are served ("namespace '%s' is not permitted"),
//   except by Delete, which asks only RBAC.
// - RBAC: resource "applicationsets", the set's RBAC name as object ("<project>/<name>", or
//   "<project>/<namespace>/<name>" outside `ns`; the template's project, "default" when empty).
//   Calls on one set answer the enforcer's PermissionDenied unchanged; List and Watch leave out
//   what the caller may not see.
// - Reads come from the informer cache; writes and the existence checks of Create go through
//   `appclientset`. After a write the call waits (up to 2 s) for the cache to catch up.
// - Creates and deletes (not dry runs) hold the read side of the project lock of the template's
//   project as written, shared with the project service.
//
// Generation (dry runs and Generate) builds a fresh generator registry per request with the SCM
// configuration of the options (strict token references) and the request's context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apiclient/applicationset/applicationset.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/indexer.h"
#include "platform/kube/informer.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"
#include "util/log/log.h"

namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::vorn {
class AuditLogger;
}
namespace vuvedu::rbac {
class Enforcer;
}
namespace vuvedu::keylock {
class KeyLock;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
}
namespace vuvedu::settings {
class ClusterInformer;
}

namespace vuvedu::server::applicationset {

namespace setsvc = ::vuvedu::apiclient::applicationset;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The resource of application sets.
extern const kube::GroupVersionResource kApplicationSetsResource;

// RBAC names of this service.
inline constexpr char kResourceApplicationSets[] = "applicationsets";

// How much of generation's log a failed Generate answers with: whole lines up to this many
// bytes; later lines are dropped (counted at the end of the text) without being formatted. It
// leaves the answer within what a gRPC status carries, so that the caller reads whole lines and
// an honest count rather than a line cut off by the transport.
inline constexpr std::size_t kGenerateLogLimit = std::size_t{4} << 10;

// What the service is built from. Pointers and shared parts must outlive the service; those
// marked optional may be null.
struct ServerOptions {
  // The control-plane namespace: projects, cluster secrets, the default namespace of sets.
  std::string ns;
  // Repositories and credentials, for generation's repository access (optional).
  ::vuvedu::db::VornDB* db = nullptr;
  // The RBAC enforcer; null grants every check (only for tests of other parts).
  const rbac::Enforcer* enf = nullptr;
  // The clients handed to generation: of the core kinds (also events and audit events), of any
  // resource, and of the objects generators read (secrets, config maps).
  std::shared_ptr<kube::DynamicClient> k8s_client;
  std::shared_ptr<kube::DynamicClient> dynamic_client;
  std::shared_ptr<kube::DynamicClient> client;
  // The repository server, for generation's repository access (optional).
  std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset;
  // The service's resources (application sets, projects): every write, and reads that must be
  // current.
  std::shared_ptr<kube::DynamicClient> appclientset;
  // The server's application set cache; the service registers its broadcaster on the informer
  // (and removes it again when it goes).
  kube::SharedIndexInformer* appset_informer = nullptr;
  std::optional<kube::Lister> appset_lister;
  // The keyed project lock shared with the project service (optional: a private one).
  std::shared_ptr<keylock::KeyLock> project_lock;
  // Namespaces (names or patterns) besides `ns` whose application sets are served.
  std::vector<std::string> enabled_namespaces;
  // The stored clusters, for generators (optional).
  const ::vuvedu::settings::ClusterInformer* cluster_informer = nullptr;
  // Reasons recorded as Kubernetes events ("all": every one; empty or "none": none).
  std::vector<std::string> enabled_event_reasons;
  // Generation's repository access and hosting-service settings.
  bool git_submodule_enabled = false;
  bool enable_new_git_file_globbing = false;
  std::string scm_root_ca_path;
  std::vector<std::string> allowed_scm_providers;
  bool enable_scm_providers = false;
  bool enable_github_api_metrics = false;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Ends the watches still open and removes the broadcaster from the informer.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Register(grpc::Registry& registry);

  // The set as the cache holds it ("get"). Errors: the namespace error; "error getting
  // ApplicationSet: %w" (a missing set keeps the NotFound code).
  errors::Result<v1alpha1::ApplicationSet> Get(const context::Context& ctx,
                                               const setsvc::ApplicationSetGetQuery& query) const;

  // The sets of the enabled namespaces the caller may get, matching the label selector and (when
  // given) the projects (an empty project counting as "default"), sorted by name; the list's
  // resource version is the informer's last synced one.
  errors::Result<v1alpha1::ApplicationSetList> List(
      const context::Context& ctx, const setsvc::ApplicationSetListQuery& query) const;

  // Creates the set ("create", and an existing project): an identical stored set is the answer
  // as it is; a different one needs `upsert` (and "update") and is then updated, labels and
  // annotations merged. With `dryRun` the set's applications are generated instead and the
  // request's set answered with its status resources filled from them; nothing is stored and no
  // lock taken.
  errors::Result<v1alpha1::ApplicationSet> Create(const context::Context& ctx,
                                                  const setsvc::ApplicationSetCreateRequest& req);

  // Deletes the set ("delete"); the enabled namespaces are not consulted.
  errors::Result<setsvc::ApplicationSetResponse> Delete(
      const context::Context& ctx, const setsvc::ApplicationSetDeleteRequest& req);

  // The applications the set's status lists, as tree nodes under the set ("get").
  errors::Result<v1alpha1::ApplicationSetTree> ResourceTree(
      const context::Context& ctx, const setsvc::ApplicationSetTreeQuery& query) const;

  // The Kubernetes events about the set ("get").
  errors::Result<::vuvedu::apiclient::events::EventList> ListResourceEvents(
      const context::Context& ctx, const setsvc::ApplicationSetGetQuery& query) const;

  // The applications the set generates, in generation order ("create", and an existing
  // project); nothing is stored. A failed generation answers "unable to generate Applications
  // of ApplicationSet: %w\n%s" with the log that generation wrote (info and above, at most
  // kGenerateLogLimit, ending with how many lines were dropped).
  errors::Result<setsvc::ApplicationSetGenerateResponse> Generate(
      const context::Context& ctx, const setsvc::ApplicationSetGenerateRequest& req) const;

  // The Watch stream: with a name, first the matching sets as "ADDED" in qualified-name order;
  // then every change the informer reports, for sets that pass the query's filters and that the
  // caller may get. Returns an error only before the first message; the stream then goes on
  // without holding a thread until the call's context ends.
  errors::Status Watch(grpc::ServerCall& call, const setsvc::ApplicationSetWatchQuery& query,
                       grpc::ServerWriter<v1alpha1::ApplicationSetWatchEvent>& out);

  // Watches now open (for tests).
  std::size_t OpenWatches() const;

 private:
  struct Broadcast;
  struct Watches;

  std::string NamespaceOrDefault(const std::string& ns) const;
  bool IsNamespaceEnabled(const std::string& ns) const;
  kube::ResourceClient AppSets(const std::string& ns) const;
  keylock::KeyLock& ProjectLock() const { return *o_.project_lock; }

  // The cached set after the namespace and RBAC checks of `action`.
  errors::Result<v1alpha1::ApplicationSet> GetAppSetEnforceRBAC(const context::Context& ctx,
                                                                std::string_view action,
                                                                const std::string& ns,
                                                                const std::string& name) const;
  // The template's project as written, or the validation's error.
  errors::Result<std::string> Validate(const v1alpha1::ApplicationSet* appset) const;
  errors::Status CheckCreatePermissions(const context::Context& ctx,
                                        const v1alpha1::ApplicationSet& appset,
                                        const std::string& project) const;
  errors::Result<std::vector<v1alpha1::Application>> GenerateApps(
      const context::Context& ctx, const log::Entry& entry,
      const v1alpha1::ApplicationSet& appset) const;
  errors::Result<v1alpha1::ApplicationSet> UpdateAppSet(const context::Context& ctx,
                                                        v1alpha1::ApplicationSet current,
                                                        const v1alpha1::ApplicationSet& requested,
                                                        bool merge) const;
  // Waits for the application set cache as a read of it does (kube::Lister::WaitReadable):
  // true once it holds the first list, false for a cluster that does not know the resource,
  // whose cache is read as the empty one it is.
  errors::Result<bool> CacheReadable(const context::Context& ctx) const;
  void WaitSync(const v1alpha1::ApplicationSet& appset) const;
  void LogAppSetEvent(const context::Context& ctx, const v1alpha1::ApplicationSet& appset,
                      std::string_view reason, std::string_view action) const;

  ServerOptions o_;
  servicekit::RBAC rbac_;
  std::unique_ptr<vorn::AuditLogger> audit_logger_;
  std::unique_ptr<Broadcast> broadcast_;
  std::shared_ptr<Watches> watches_;
  int informer_handler_ = 0;
};

}  // namespace vuvedu::server::applicationset
