// The repository service: the stored repositories and write repositories with their connection
// state, what the repository server finds in them (branches and tags, OCI tags, applications,
// the details of one source, Helm charts), their creation, change and removal, and access tests.
//
//   repository::Server service(repo_clientset, &db, &enforcer, cache, app_lister,
//                              &project_lister, &settings_mgr, "vorncd",
//                              /*hydrator_enabled=*/false);
//   service.Register(registry);           // "/repository.RepositoryService/ListRepositories", ...
//
// Every method checks RBAC with the caller's claims. The RBAC object of a repository is
// "<project>/<url>", or the URL alone without project, exactly as stored or sent. A caller who
// may not see a repository, or whose lookup failed in storage, gets the shared
// "permission denied" (servicekit::ErrPermissionDenied), so that nobody learns what exists.
//
// Records leave this service sanitised: listings and reads carry no password, key or token, and
// create and update answers only the URL, type and name. Records with their credentials go to
// the repository server only.
//
// Connection states are computed by asking the repository server to test the repository, and
// kept in the server cache under "repo|<url>|<project>|connection-state" until they expire or a
// caller asks for a forced refresh; a listing computes those it needs on a bounded pool.
//
// The write-repository methods belong to the source hydrator: with `hydrator_enabled` off (as
// in core mode) each answers Unimplemented "hydrator is disabled" before anything else.
//
// The service holds no state between calls; all methods may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/apiclient/repository/repository.h"
#include "platform/kube/indexer.h"
#include "reposerver/apiclient/clientset.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::vorn {
class ProjectLister;
}
namespace vuvedu::server::cache {
class Cache;
}

namespace vuvedu::server::repository {

namespace repositorypkg = ::vuvedu::apiclient::repository;
namespace repoapi = ::vuvedu::reposerver::apiclient;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// How many connection tests (or cached-state reads) one listing runs at once.
inline constexpr int kConnectionStateParallelism = 16;

class Server {
 public:
  // Holds what it is given; the pointers must outlive the service. `app_lister` reads
  // applications by namespace and name; `projects` reads the control-plane namespace's
  // projects; `ns` is that namespace.
  Server(std::shared_ptr<repoapi::Clientset> repo_clientset, ::vuvedu::db::VornDB* db,
         const rbac::Enforcer* enf, std::shared_ptr<cache::Cache> cache, kube::Lister app_lister,
         const vorn::ProjectLister* projects, ::vuvedu::settings::SettingsManager* settings,
         std::string ns, bool hydrator_enabled);

  // --- Reading --------------------------------------------------------------------------------
  // The stored repositories the caller may get, sanitised, type "git" where it was empty, each
  // with its connection state (cached, or tested now when missing or `forceRefresh`), sorted by
  // "<project>/<url>". A storage failure is the answer.
  errors::Result<v1alpha1::RepositoryList> ListRepositories(const context::Context& ctx,
                                                            const repositorypkg::RepoQuery& q);
  errors::Result<v1alpha1::RepositoryList> ListWriteRepositories(const context::Context& ctx,
                                                                 const repositorypkg::RepoQuery& q);
  // One listed repository for `repo` (compared as the same repository) and `appProject`:
  // "permission denied" when the caller sees none; with several and none of the project,
  // "repository not found for url %q and project %q" (Unknown); NotFound "repo '%s' not found"
  // when storage no longer holds it.
  errors::Result<v1alpha1::Repository> Get(const context::Context& ctx,
                                           const repositorypkg::RepoQuery& q);
  errors::Result<v1alpha1::Repository> GetWrite(const context::Context& ctx,
                                                const repositorypkg::RepoQuery& q);

  // --- The repository server's view of a repository --------------------------------------------
  // The stored record for `repo` and `appProject` (or, for a URL not stored, one with the URL
  // and the best template's credentials) goes to the repository server; its answer and error
  // are returned unchanged.
  errors::Result<repoapi::Refs> ListRefs(const context::Context& ctx,
                                         const repositorypkg::RepoQuery& q);
  errors::Result<repoapi::Refs> ListOCITags(const context::Context& ctx,
                                            const repositorypkg::RepoQuery& q);
  errors::Result<repoapi::HelmChartsResponse> GetHelmCharts(const context::Context& ctx,
                                                            const repositorypkg::RepoQuery& q);
  // The applications at `revision`, for a caller who may create or update the application
  // `appName` of `appProject`, in which the repository must be permitted.
  errors::Result<repositorypkg::RepoAppsResponse> ListApps(const context::Context& ctx,
                                                           const repositorypkg::RepoAppsQuery& q);
  // The details of one source. For an existing application the source must be one it uses or
  // used (see IsSourceInHistory) and `appProject` its project; for a missing one the caller
  // needs "applications create".
  errors::Result<repoapi::RepoAppDetailsResponse> GetAppDetails(
      const context::Context& ctx, const repositorypkg::RepoAppDetailsQuery& q);

  // --- Writes (write.cc) ------------------------------------------------------------------------
  // Stores the record. One without project is first tested with the repository server (with a
  // template's credentials when it has none; those are never stored). An equal stored record
  // counts as created; a different one is replaced only with `upsert` and the right to update
  // it. Answers URL, type and name.
  errors::Result<v1alpha1::Repository> CreateRepository(
      const context::Context& ctx, const repositorypkg::RepoCreateRequest& req);
  // As CreateRepository for write repositories: credentials required, always tested.
  errors::Result<v1alpha1::Repository> CreateWriteRepository(
      const context::Context& ctx, const repositorypkg::RepoCreateRequest& req);
  // Replaces the record stored under exactly its URL and project (NotFound otherwise), for a
  // caller who may update both the record found for it and the record sent.
  errors::Result<v1alpha1::Repository> UpdateRepository(
      const context::Context& ctx, const repositorypkg::RepoUpdateRequest& req);
  errors::Result<v1alpha1::Repository> UpdateWriteRepository(
      const context::Context& ctx, const repositorypkg::RepoUpdateRequest& req);
  // Removes the listed repository found as Get finds it (and its cached connection state).
  errors::Result<repositorypkg::RepoResponse> DeleteRepository(const context::Context& ctx,
                                                               const repositorypkg::RepoQuery& q);
  errors::Result<repositorypkg::RepoResponse> DeleteWriteRepository(
      const context::Context& ctx, const repositorypkg::RepoQuery& q);
  // Tests the described repository (with a template's credentials when it brings none);
  // nothing is stored. The test's error is the answer.
  errors::Result<repositorypkg::RepoResponse> ValidateAccess(
      const context::Context& ctx, const repositorypkg::RepoAccessQuery& q);
  errors::Result<repositorypkg::RepoResponse> ValidateWriteAccess(
      const context::Context& ctx, const repositorypkg::RepoAccessQuery& q);

  // Asks the repository server whether `repo` can be reached with its credentials: nothing on
  // success, the server's error unchanged, or "failed to connect to repo-server: ..." when no
  // client could be opened.
  errors::Status TestRepo(const context::Context& ctx, const v1alpha1::Repository& repo) const;

  // Registers every method of "repository.RepositoryService" (the deprecated List, Create,
  // Update and Delete run their new names).
  void Register(grpc::Registry& registry);

 private:
  using ListFn = errors::Result<v1alpha1::RepositoryList> (Server::*)(
      const context::Context&, const repositorypkg::RepoQuery&);

  errors::Result<v1alpha1::Repository> GetRepo(const context::Context& ctx, const std::string& url,
                                               const std::string& project) const;
  errors::Result<v1alpha1::Repository> GetWriteRepo(const context::Context& ctx,
                                                    const std::string& url,
                                                    const std::string& project) const;
  // A new state for the stored repository (`stored`, or else read from storage): tested now,
  // then cached.
  v1alpha1::ConnectionState TestConnectionState(const context::Context& ctx, const std::string& url,
                                                const std::string& project,
                                                const v1alpha1::Repository* stored = nullptr);
  errors::Result<v1alpha1::RepositoryList> PrepareRepoList(const context::Context& ctx,
                                                           std::string_view resource,
                                                           std::vector<v1alpha1::Repository> repos,
                                                           bool force_refresh, bool test_listed);
  errors::Result<v1alpha1::Repository> GetRepository(const context::Context& ctx,
                                                     const repositorypkg::RepoQuery& q,
                                                     ListFn list);
  errors::Status IsRepoPermittedInProject(const context::Context& ctx, const std::string& repo,
                                          const std::string& project) const;
  errors::Status HydratorEnabled() const;

  std::shared_ptr<repoapi::Clientset> repo_clientset_;
  ::vuvedu::db::VornDB* db_;
  servicekit::RBAC rbac_;
  std::shared_ptr<cache::Cache> cache_;
  kube::Lister app_lister_;
  const vorn::ProjectLister* projects_;
  ::vuvedu::settings::SettingsManager* settings_;
  std::string ns_;
  bool hydrator_enabled_;
};

// A client of the repository server and the closer of its connection; Unavailable "no
// repository server is configured" without a client set.
errors::Result<std::pair<std::unique_ptr<io::Closer>, repoapi::RepoServerServiceClient>>
OpenRepoServer(repoapi::Clientset* clientset);

// Whether `source` is one the application uses or used: with a source hydrator its dry or
// sync source only; else one of its current sources, an older single source at the revision
// its sync recorded, or source `source_index` of the history entry `version_id` at the
// revision recorded for it. Positions outside the entry's lists match nothing.
bool IsSourceInHistory(const v1alpha1::Application& app, const v1alpha1::ApplicationSource& source,
                       int32_t source_index, int32_t version_id);

}  // namespace vuvedu::server::repository
