/*
 * Answers the read calls on stored repositories and binds the service's RPC names to its methods.
 * Listings go through PrepareRepoList, which filters by RBAC, strips credentials, fills in
 * connection states from the cache or from live tests, and sorts. Get and GetWrite pick their
 * record out of such a listing, so one read costs a whole listing. Calls that need the repository
 * server instead load one record directly, check RBAC on what was found, and open a client for
 * that single call. ListApps and GetAppDetails also demand rights on the application and a project
 * that permits the URL.
 */
#include "server/repository/repository.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "pkg/codec/codec.h"
#include "platform/kube/status.h"
#include "reposerver/apiclient/clientset.h"
#include "server/cache/cache.h"
#include "util/db/db.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/rbac/rbac.h"
#include "util/settings/settings.h"
#include "util/vorn/names.h"
#include "util/vorn/project.h"
#include "util/vorn/validation.h"

namespace vuvedu::server::repository {

// A null `cache` or `repo_clientset` is tolerated: without a cache each listing tests its
// repositories anew, and without a client set OpenRepoServer answers Unavailable. `db`, `projects`
// and `settings` are dereferenced without a check, so they must not be null.
Server::Server(std::shared_ptr<repoapi::Clientset> repo_clientset, ::vuvedu::db::VornDB* db,
               const rbac::Enforcer* enf, std::shared_ptr<cache::Cache> cache,
               kube::Lister app_lister, const vorn::ProjectLister* projects,
               ::vuvedu::settings::SettingsManager* settings, std::string ns, bool hydrator_enabled)
    : repo_clientset_(std::move(repo_clientset)),
      db_(db),
      rbac_(enf),
      cache_(std::move(cache)),
      app_lister_(std::move(app_lister)),
      projects_(projects),
      settings_(settings),
      ns_(std::move(ns)),
      hydrator_enabled_(hydrator_enabled) {}

errors::Result<std::pair<std::unique_ptr<io::Closer>, repoapi::RepoServerServiceClient>>
OpenRepoServer(repoapi::Clientset* clientset) {
  // A server built without one (some tests of the server itself) answers as if it were down.
  if (clientset == nullptr) {
    return std::unexpected(
        errors::Error(errors::Code::kUnavailable, "no repository server is configured"));
  }
  return clientset->NewRepoServerClient();
}

namespace {

// Runs `call` with a repository-server client opened for it and closed after it.
template <typename Call>
auto WithRepoServer(repoapi::Clientset* clientset, const Call& call)
    -> decltype(call(std::declval<repoapi::RepoServerServiceClient&>())) {
  // The closer and the client arrive as a pair. `call` runs only when opening succeeded, so an
  // opening error is returned before anything needs closing.
  auto client = OpenRepoServer(clientset);
  if (!client) return std::unexpected(client.error());
  // The answer is held in a local so that the connection can be closed before returning. It must
  // therefore own its data and not refer to the client.
  auto answer = call(client->second);
  io::Close(*client->first);
  return answer;
}

}  // namespace

// An empty status means enabled. The write-repository methods here call this first, so that a
// disabled hydrator is reported before storage or RBAC is touched.
errors::Status Server::HydratorEnabled() const {
  if (hydrator_enabled_) return {};
  return std::unexpected(errors::Error(errors::Code::kUnimplemented, "hydrator is disabled"));
}

// --- Lookups ----------------------------------------------------------------------------------

errors::Result<v1alpha1::Repository> Server::GetRepo(const context::Context& ctx,
                                                     const std::string& url,
                                                     const std::string& project) const {
  auto repo = db_->GetRepository(ctx, url, project);
  // The storage error is dropped on purpose: an outage, a missing record and a forbidden one look
  // the same to the caller. Code that needs the real cause has to call `db_` itself, as
  // TestConnectionState does.
  if (!repo) return std::unexpected(servicekit::ErrPermissionDenied());
  return repo;
}

// The counterpart of GetRepo for write records, with the same hiding of storage errors.
errors::Result<v1alpha1::Repository> Server::GetWriteRepo(const context::Context& ctx,
                                                          const std::string& url,
                                                          const std::string& project) const {
  auto repo = db_->GetWriteRepository(ctx, url, project);
  if (!repo) return std::unexpected(servicekit::ErrPermissionDenied());
  return repo;
}

v1alpha1::ConnectionState Server::TestConnectionState(const context::Context& ctx,
                                                      const std::string& url,
                                                      const std::string& project,
                                                      const v1alpha1::Repository* stored) {
  // Starts out as a success stamped with the time before the test; a failure below overwrites the
  // status and adds a message but keeps that time.
  v1alpha1::ConnectionState state{.status = std::string(v1alpha1::kConnectionStatusSuccessful),
                                  .modified_at = std::chrono::system_clock::now()};
  // The read family's record also for write repositories: the test is the same.
  errors::Result<v1alpha1::Repository> repo = stored != nullptr
                                                  ? errors::Result<v1alpha1::Repository>(*stored)
                                                  : db_->GetRepository(ctx, url, project);
  // A record that could not be read counts as a failed test. The storage error then becomes the
  // state's message instead of an error of the listing.
  errors::Status tested =
      repo ? TestRepo(ctx, *repo) : errors::Status(std::unexpected(repo.error()));
  if (!tested) {
    state.status = std::string(v1alpha1::kConnectionStatusFailed);
    // Error texts can quote the repository URL together with embedded credentials, and this
    // message reaches callers and the cache, so URLs in it are redacted first.
    state.message = gofmt::Sprintf("Unable to connect to repository: %v",
                                   http::RedactURLs(tested.error().message()));
  }
  if (!cache_) return state;
  // Failed states are cached as well as successful ones, so a broken repository is not tested
  // again by each listing. A cache write that fails is only logged, because the state in hand is
  // still valid.
  if (auto st = cache_->SetRepoConnectionState(url, project, &state); !st) {
    log::Warnf("getConnectionState cache set error %s: %v", http::RedactURL(url),
               http::RedactURLs(st.error().message()));
  }
  return state;
}

// Works in four steps: filter and sanitise, take cached states, test the rest in parallel, sort.
// `resource` selects the RBAC resource the records are checked against. `test_listed` says that
// `repos` are read records which can be tested as they are; otherwise each test reads its record
// from storage by URL and project.
errors::Result<v1alpha1::RepositoryList> Server::PrepareRepoList(
    const context::Context& ctx, std::string_view resource, std::vector<v1alpha1::Repository> repos,
    bool force_refresh, bool test_listed) {
  auto caller = rbac_.For(ctx);
  std::vector<v1alpha1::Repository> visible;
  // The read family's records as the storage gave them (credentials from templates included):
  // what GetRepository would read again for each test, at the cost of a search through every
  // stored repository.
  std::vector<v1alpha1::Repository> stored;
  visible.reserve(repos.size());
  for (auto& r : repos) {
    // The sanitised copy is made before `r` may be moved into `stored`; in the other order it
    // would be built from a moved-from record.
    v1alpha1::Repository sanitized = r.Sanitized();
    sanitized.Normalize();
    // A record the caller may not get is left out silently rather than failing the listing. It is
    // also never tested, since the tests below run over `visible` only.
    if (!caller.Enforce(resource, rbac::kActionGet,
                        servicekit::ProjectObject(sanitized.project, sanitized.repo))) {
      continue;
    }
    visible.push_back(std::move(sanitized));
    // Pushed in step with `visible`, so that with `test_listed` the same index names the same
    // repository in both vectors. Neither may be reordered or filtered alone before the tests have
    // run.
    if (test_listed) stored.push_back(std::move(r));
  }
  // The cached states in one batch (a round trip per repository would cost more than the rest
  // of the listing), then a test for each of the others on the pool.
  std::vector<size_t> untested;
  // A forced refresh skips reading the cache, but TestConnectionState still writes the new states
  // to it, so later listings profit from them.
  if (force_refresh || !cache_) {
    untested.resize(visible.size());
    for (size_t i = 0; i < visible.size(); ++i) untested[i] = i;
  } else {
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(visible.size());
    for (const auto& r : visible) keys.emplace_back(r.repo, r.project);
    // The answers are read by position: `cached[i]` belongs to `keys[i]` and thus to `visible[i]`.
    // The second member of each tells whether a state was found.
    auto cached = cache_->GetRepoConnectionStates(keys);
    for (size_t i = 0; i < visible.size(); ++i) {
      if (cached[i].second) {
        visible[i].connection_state = std::move(cached[i].first);
      } else {
        untested.push_back(i);
      }
    }
  }
  (void)engine::kubectl::RunAllAsync(
      static_cast<int>(untested.size()),
      [&](int k) -> errors::Status {
        // Each task writes to its own element, and `visible` is not resized while the pool runs,
        // so the tasks need no lock. In the {1, 3} example, k = 1 tests `visible[3]` with the
        // credentials from `stored[3]`.
        auto& r = visible[untested[k]];
        r.connection_state = TestConnectionState(ctx, r.repo, r.project,
                                                 test_listed ? &stored[untested[k]] : nullptr);
        // A failed test is recorded in the repository's state and is not an error of the task, so
        // one unreachable repository does not spoil the listing. This is also why the result of
        // RunAllAsync is ignored.
        return {};
      },
      kConnectionStateParallelism);

  // Sorted by "<project>/<url>", the keys made once.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(visible.size());
  for (size_t i = 0; i < visible.size(); ++i) {
    keys.emplace_back(visible[i].project + "/" + visible[i].repo, i);
  }
  // Sorts the small key and index pairs instead of whole records. The order of entries with equal
  // keys is unspecified, as std::sort is not stable.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  v1alpha1::RepositoryList list;
  list.items.reserve(visible.size());
  // Each index occurs once in `keys`, so each record is moved out exactly once; `visible` must not
  // be used afterwards.
  for (const auto& [key, i] : keys) list.items.push_back(std::move(visible[i]));
  return list;
}

// Runs the listing given as a member pointer, then chooses among its records. As the listing is
// already filtered by RBAC, a repository the caller may not see cannot be told from one that does
// not exist.
errors::Result<v1alpha1::Repository> Server::GetRepository(const context::Context& ctx,
                                                           const repositorypkg::RepoQuery& q,
                                                           ListFn list) {
  auto listed = (this->*list)(ctx, q);
  if (!listed) return std::unexpected(listed.error());
  std::vector<v1alpha1::Repository*> same;
  for (auto& r : listed->items) {
    // Compares by repository identity rather than by text, so a differently spelled URL can match,
    // and the same repository stored for several projects yields several matches.
    if (git::SameURL(r.repo, q.repo)) same.push_back(&r);
  }
  if (same.empty()) return std::unexpected(servicekit::ErrPermissionDenied());
  // A sole match is returned without looking at its project only when the caller named none. A
  // request for project "a" whose only match belongs to "b" falls through to the "not found"
  // error.
  if (same.size() == 1 && q.app_project.empty()) return std::move(*same.front());
  for (auto* r : same) {
    // An empty `app_project` with several matches selects the record stored without a project, if
    // there is one.
    if (r->project == q.app_project) return std::move(*r);
  }
  return std::unexpected(errors::Error(
      gofmt::Sprintf("repository not found for url %q and project %q", q.repo, q.app_project)));
}

// --- Reading ----------------------------------------------------------------------------------

errors::Result<v1alpha1::RepositoryList> Server::ListRepositories(
    const context::Context& ctx, const repositorypkg::RepoQuery& q) {
  auto repos = db_->ListRepositories(ctx);
  if (!repos) return std::unexpected(repos.error());
  // These are read records, credentials included, so they are handed on for testing and spare a
  // storage lookup per repository.
  return PrepareRepoList(ctx, rbac::kResourceRepositories, std::move(*repos), q.force_refresh,
                         /*test_listed=*/true);
}

errors::Result<v1alpha1::RepositoryList> Server::ListWriteRepositories(
    const context::Context& ctx, const repositorypkg::RepoQuery& q) {
  // Comes before the storage read, so that a disabled hydrator gives the same answer whatever is
  // stored.
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  auto repos = db_->ListWriteRepositories(ctx);
  if (!repos) return std::unexpected(repos.error());
  // Their states come from the read family's records for the same URLs.
  return PrepareRepoList(ctx, rbac::kResourceWriteRepositories, std::move(*repos), q.force_refresh,
                         /*test_listed=*/false);
}

errors::Result<v1alpha1::Repository> Server::Get(const context::Context& ctx,
                                                 const repositorypkg::RepoQuery& q) {
  auto found = GetRepository(ctx, q, &Server::ListRepositories);
  if (!found) return found;
  // The project is taken from the record found, not from the query, which may have left it empty.
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionGet,
                                 servicekit::ProjectObject(found->project, found->repo));
      !st) {
    return std::unexpected(st.error());
  }
  // Asks storage again because the listing may be out of date by now; its connection tests can
  // take a while. The URL is passed as the caller wrote it, with the project of the record found.
  auto exists = db_->RepositoryExists(ctx, q.repo, found->project);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    return std::unexpected(
        errors::Error(errors::Code::kNotFound, gofmt::Sprintf("repo '%s' not found", q.repo)));
  }
  return found;
}

errors::Result<v1alpha1::Repository> Server::GetWrite(const context::Context& ctx,
                                                      const repositorypkg::RepoQuery& q) {
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  // Same course as Get, but through the write listing, the write RBAC resource and the write
  // existence check; these three have to be changed together.
  auto found = GetRepository(ctx, q, &Server::ListWriteRepositories);
  if (!found) return found;
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceWriteRepositories, rbac::kActionGet,
                                 servicekit::ProjectObject(found->project, found->repo));
      !st) {
    return std::unexpected(st.error());
  }
  auto exists = db_->WriteRepositoryExists(ctx, q.repo, found->project);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    return std::unexpected(errors::Error(errors::Code::kNotFound,
                                         gofmt::Sprintf("write repo '%s' not found", q.repo)));
  }
  return found;
}

// --- The repository server's view -----------------------------------------------------------

namespace {

// The direct lookup and "repositories get" on what it found, then one repository-server call
// with the record.
template <typename Resp, typename Lookup, typename Call>
errors::Result<Resp> AskAboutRepo(const context::Context& ctx, const servicekit::RBAC& rbac,
                                  repoapi::Clientset* clientset, const Lookup& lookup,
                                  const Call& call) {
  // The lookup must come first because the RBAC object is built from the record's own project and
  // URL. A refusal at this point still happens before any client is opened.
  auto repo = lookup();
  if (!repo) return std::unexpected(repo.error());
  if (auto st = rbac.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionGet,
                                servicekit::ProjectObject(repo->project, repo->repo));
      !st) {
    return std::unexpected(st.error());
  }
  // Sends the full record with its credentials, which the repository server needs to reach the
  // repository. Only the server's answer goes back to the caller.
  return WithRepoServer(
      clientset, [&](repoapi::RepoServerServiceClient& client) { return call(client, *repo); });
}

}  // namespace

errors::Result<repoapi::Refs> Server::ListRefs(const context::Context& ctx,
                                               const repositorypkg::RepoQuery& q) {
  return AskAboutRepo<repoapi::Refs>(
      ctx, rbac_, repo_clientset_.get(), [&] { return GetRepo(ctx, q.repo, q.app_project); },
      [&](repoapi::RepoServerServiceClient& client, const v1alpha1::Repository& repo) {
        return client.Call(ctx, repoapi::kListRefs, repoapi::ListRefsRequest{.repo = repo});
      });
}

errors::Result<repoapi::Refs> Server::ListOCITags(const context::Context& ctx,
                                                  const repositorypkg::RepoQuery& q) {
  return AskAboutRepo<repoapi::Refs>(
      ctx, rbac_, repo_clientset_.get(), [&] { return GetRepo(ctx, q.repo, q.app_project); },
      [&](repoapi::RepoServerServiceClient& client, const v1alpha1::Repository& repo) {
        // OCI tags share the request type with ListRefs; only the method constant differs.
        return client.Call(ctx, repoapi::kListOCITags, repoapi::ListRefsRequest{.repo = repo});
      });
}

errors::Result<repoapi::HelmChartsResponse> Server::GetHelmCharts(
    const context::Context& ctx, const repositorypkg::RepoQuery& q) {
  return AskAboutRepo<repoapi::HelmChartsResponse>(
      ctx, rbac_, repo_clientset_.get(), [&] { return GetRepo(ctx, q.repo, q.app_project); },
      [&](repoapi::RepoServerServiceClient& client, const v1alpha1::Repository& repo) {
        return client.Call(ctx, repoapi::kGetHelmCharts, repoapi::HelmChartsRequest{.repo = repo});
      });
}

// Loads the project and tests a source in which only the URL is set, so the answer depends on the
// URL alone and not on a path, chart or revision. A project that cannot be loaded gives its own
// error, not PermissionDenied.
errors::Status Server::IsRepoPermittedInProject(const context::Context& ctx,
                                                const std::string& repo,
                                                const std::string& project) const {
  auto proj = vorn::GetAppProjectByName(ctx, project, *projects_, ns_, *settings_, *db_);
  if (!proj) return std::unexpected(proj.error());
  if (!proj->IsSourcePermitted(v1alpha1::ApplicationSource{.repo_url = repo})) {
    return std::unexpected(errors::Error(
        errors::Code::kPermissionDenied,
        gofmt::Sprintf("repository '%s' not permitted in project '%s'", repo, project)));
  }
  return {};
}

// The checks run from the repository to the application to the project, and the repository server
// is asked only after all of them pass.
errors::Result<repositorypkg::RepoAppsResponse> Server::ListApps(
    const context::Context& ctx, const repositorypkg::RepoAppsQuery& q) {
  auto repo = GetRepo(ctx, q.repo, q.app_project);
  if (!repo) return std::unexpected(repo.error());
  auto caller = rbac_.For(ctx);
  if (auto st = caller.EnforceErr(rbac::kResourceRepositories, rbac::kActionGet,
                                  servicekit::ProjectObject(repo->project, repo->repo));
      !st) {
    return std::unexpected(st.error());
  }
  // Unlike a repository's, this object keeps the "/" also without project.
  const std::string app_object = q.app_project + "/" + q.app_name;
  // Either right is enough, as the call serves both composing a new application and editing an
  // existing one. The caller is refused only when both are missing.
  if (!caller.Enforce(rbac::kResourceApplications, rbac::kActionCreate, app_object) &&
      !caller.Enforce(rbac::kResourceApplications, rbac::kActionUpdate, app_object)) {
    return std::unexpected(servicekit::ErrPermissionDenied());
  }
  if (auto st = IsRepoPermittedInProject(ctx, q.repo, q.app_project); !st) {
    return std::unexpected(st.error());
  }
  auto apps = WithRepoServer(repo_clientset_.get(), [&](repoapi::RepoServerServiceClient& client) {
    return client.Call(ctx, repoapi::kListApps,
                       repoapi::ListAppsRequest{.repo = *repo, .revision = q.revision});
  });
  if (!apps) return std::unexpected(apps.error());
  repositorypkg::RepoAppsResponse out;
  out.items.reserve(apps->apps.size());
  // The server's answer pairs a path with an application type; each pair becomes one item with the
  // two named.
  for (auto& [path, type] : apps->apps) out.items.push_back({.type = type, .path = path});
  return out;
}

// Decides which sources GetAppDetails may show for an existing application. Current sources are
// tried first, then the deployment history, where the recorded revision replaces the target
// revision before comparing.
bool IsSourceInHistory(const v1alpha1::Application& app, const v1alpha1::ApplicationSource& source,
                       int32_t source_index, int32_t version_id) {
  const auto& spec = app.spec;
  // With a hydrator the answer is final here: neither the plain sources nor the history are
  // consulted.
  if (spec.source_hydrator) {
    return source.Equals(spec.source_hydrator->GetDrySource()) ||
           source.Equals(spec.source_hydrator->GetSyncSource());
  }
  if (spec.HasMultipleSources()) {
    for (const auto& s : spec.sources) {
      if (s.Equals(source)) return true;
    }
  } else if (spec.GetSource().Equals(source)) {
    return true;
  }
  for (const auto& entry : app.status.history) {
    // An entry without a source list records a single-source deployment. It is compared whatever
    // its id, so `version_id` and `source_index` play no part for such entries.
    if (entry.sources.empty()) {
      v1alpha1::ApplicationSource deployed = entry.source;
      // The stored source may name a moving target such as a branch, while the request must name
      // what was really deployed. Only the copy is changed; the application stays as it was.
      deployed.target_revision = entry.revision;
      if (deployed.Equals(source)) return true;
      continue;
    }
    if (entry.id != version_id || entry.revisions.empty()) continue;
    // Both lists are measured because they may differ in length: with two sources and one
    // revision, index 1 is skipped instead of read past the end. The sign is tested before the
    // index is converted to an unsigned type.
    if (source_index < 0 || static_cast<size_t>(source_index) >= entry.sources.size() ||
        static_cast<size_t>(source_index) >= entry.revisions.size()) {
      continue;
    }
    // For example, `version_id` 7 and `source_index` 1 pick the second source of entry 7 and give
    // it the second revision. The same source at any other revision does not match here.
    v1alpha1::ApplicationSource deployed = entry.sources[source_index];
    deployed.target_revision = entry.revisions[source_index];
    if (deployed.Equals(source)) return true;
  }
  return false;
}

// Permission comes in layers: the repository, the application, the source's link to that
// application, and the project's permitted sources. Settings and Helm repositories are gathered
// only once all have passed.
errors::Result<repoapi::RepoAppDetailsResponse> Server::GetAppDetails(
    const context::Context& ctx, const repositorypkg::RepoAppDetailsQuery& q) {
  // `source` is optional in the request and is dereferenced throughout the rest of the method, so
  // this test has to stay first.
  if (!q.source) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument, "missing payload in request"));
  }
  auto repo = GetRepo(ctx, q.source->repo_url, q.app_project);
  if (!repo) return std::unexpected(repo.error());
  auto caller = rbac_.For(ctx);
  if (auto st = caller.EnforceErr(rbac::kResourceRepositories, rbac::kActionGet,
                                  servicekit::ProjectObject(repo->project, repo->repo));
      !st) {
    return std::unexpected(st.error());
  }
  // `app_name` may carry a namespace; a plain name falls back to the control-plane namespace from
  // the settings.
  auto [name, app_ns] = vorn::ParseFromQualifiedName(q.app_name, settings_->GetNamespace());
  // The result is kept but not examined until the RBAC check below has passed. Reporting a lookup
  // error earlier would tell a caller without rights whether the application exists.
  auto object = app_lister_.Namespace(app_ns).Get(ctx, name);
  const std::string app_object = servicekit::ProjectObject(q.app_project, q.app_name);
  if (auto st = caller.EnforceErr(rbac::kResourceApplications, rbac::kActionGet, app_object); !st) {
    return std::unexpected(st.error());
  }
  // Stays empty for an application that does not exist yet; the lookup of ref sources further down
  // depends on that.
  std::optional<v1alpha1::Application> app;
  if (!object) {
    // Only a definite "not found" counts as a new application. Any other lookup error ends the
    // call, or an outage would skip the project and source checks made for existing applications.
    if (!kube::IsNotFound(object.error())) return std::unexpected(object.error());
    // A caller composing a new application.
    if (auto st = caller.EnforceErr(rbac::kResourceApplications, rbac::kActionCreate, app_object);
        !st) {
      return std::unexpected(st.error());
    }
  } else {
    auto decoded = codec::FromJSONValue<v1alpha1::Application>(**object);
    if (!decoded) return std::unexpected(decoded.error());
    app = std::move(*decoded);
    // The RBAC checks above used the project named in the request. Requiring it to equal the
    // stored one stops a caller from using rights in one project to read an application of
    // another.
    if (q.app_project != app->spec.project ||
        !IsSourceInHistory(*app, *q.source, q.source_index, q.version_id)) {
      return std::unexpected(servicekit::ErrPermissionDenied());
    }
  }
  if (auto st = IsRepoPermittedInProject(ctx, q.source->repo_url, q.app_project); !st) {
    return std::unexpected(st.error());
  }
  // The callback states its return type because it returns both unexpected errors and the client's
  // result. It moves out of `repo`, which is allowed only because WithRepoServer calls it at most
  // once.
  return WithRepoServer(
      repo_clientset_.get(),
      [&](repoapi::RepoServerServiceClient& client)
          -> errors::Result<repoapi::RepoAppDetailsResponse> {
        auto helm_repos = db_->ListHelmRepositories(ctx);
        if (!helm_repos) return std::unexpected(helm_repos.error());
        auto kustomize = settings_->GetKustomizeSettings();
        if (!kustomize) return std::unexpected(kustomize.error());
        auto helm = settings_->GetHelmSettings();
        if (!helm) return std::unexpected(helm.error());
        std::map<std::string, v1alpha1::RefTarget> ref_sources;
        // Only an existing application with several sources can have references between them to
        // resolve. For a new or single-source application the map is sent empty.
        if (app && app->spec.HasMultipleSources()) {
          // The resolver reads `db_` directly instead of using GetRepo, so a storage error keeps
          // its cause inside the wrapped message rather than turning into "permission denied".
          auto refs = vorn::GetRefSources(
              ctx, app->spec.sources, q.app_project,
              [this](const context::Context& c, const std::string& url,
                     const std::string& project) { return db_->GetRepository(c, url, project); },
              {});
          if (!refs)
            return std::unexpected(errors::Wrap(refs.error(), "failed to get ref sources"));
          ref_sources = std::move(*refs);
        }
        return client.Call(
            ctx, repoapi::kGetAppDetails,
            repoapi::RepoServerAppDetailsQuery{.repo = std::move(*repo),
                                               .source = q.source,
                                               .repos = std::move(*helm_repos),
                                               .kustomize_options = std::move(*kustomize),
                                               .app_name = q.app_name,
                                               .helm_options = std::move(*helm),
                                               .ref_sources = std::move(ref_sources)});
      });
}

// --- Registration -----------------------------------------------------------------------------

void Server::Register(grpc::Registry& registry) {
  using R = repositorypkg::RepoQuery;
  // The handlers capture `this`, so the service has to outlive the registry's use of them. This
  // one is registered under both the old and the new name, which keeps the two behaving alike.
  auto list = [this](grpc::ServerCall& call, const R& q) {
    return ListRepositories(call.context(), q);
  };
  registry.Unary(repositorypkg::kList, list);
  registry.Unary(repositorypkg::kListRepositories, list);
  // The write-repository methods are registered even when the hydrator is off; the refusal comes
  // from the method at call time.
  registry.Unary(repositorypkg::kListWriteRepositories, [this](grpc::ServerCall& call, const R& q) {
    return ListWriteRepositories(call.context(), q);
  });
  registry.Unary(repositorypkg::kGet,
                 [this](grpc::ServerCall& call, const R& q) { return Get(call.context(), q); });
  registry.Unary(repositorypkg::kGetWrite, [this](grpc::ServerCall& call, const R& q) {
    return GetWrite(call.context(), q);
  });
  registry.Unary(repositorypkg::kListRefs, [this](grpc::ServerCall& call, const R& q) {
    return ListRefs(call.context(), q);
  });
  registry.Unary(repositorypkg::kListOCITags, [this](grpc::ServerCall& call, const R& q) {
    return ListOCITags(call.context(), q);
  });
  registry.Unary(repositorypkg::kGetHelmCharts, [this](grpc::ServerCall& call, const R& q) {
    return GetHelmCharts(call.context(), q);
  });
  registry.Unary(repositorypkg::kListApps,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoAppsQuery& q) {
                   return ListApps(call.context(), q);
                 });
  registry.Unary(repositorypkg::kGetAppDetails,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoAppDetailsQuery& q) {
                   return GetAppDetails(call.context(), q);
                 });
  // Shared by Create and CreateRepository, so a change to one name's behaviour reaches the other
  // as well. The write variant has a handler of its own.
  auto create = [this](grpc::ServerCall& call, const repositorypkg::RepoCreateRequest& req) {
    return CreateRepository(call.context(), req);
  };
  registry.Unary(repositorypkg::kCreate, create);
  registry.Unary(repositorypkg::kCreateRepository, create);
  registry.Unary(repositorypkg::kCreateWriteRepository,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoCreateRequest& req) {
                   return CreateWriteRepository(call.context(), req);
                 });
  auto update = [this](grpc::ServerCall& call, const repositorypkg::RepoUpdateRequest& req) {
    return UpdateRepository(call.context(), req);
  };
  registry.Unary(repositorypkg::kUpdate, update);
  registry.Unary(repositorypkg::kUpdateRepository, update);
  registry.Unary(repositorypkg::kUpdateWriteRepository,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoUpdateRequest& req) {
                   return UpdateWriteRepository(call.context(), req);
                 });
  // Takes the same query type as the reads, since a deletion names its repository by URL and
  // project rather than by a full record.
  auto remove = [this](grpc::ServerCall& call, const R& q) {
    return DeleteRepository(call.context(), q);
  };
  registry.Unary(repositorypkg::kDelete, remove);
  registry.Unary(repositorypkg::kDeleteRepository, remove);
  registry.Unary(repositorypkg::kDeleteWriteRepository, [this](grpc::ServerCall& call, const R& q) {
    return DeleteWriteRepository(call.context(), q);
  });
  registry.Unary(repositorypkg::kValidateAccess,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoAccessQuery& q) {
                   return ValidateAccess(call.context(), q);
                 });
  registry.Unary(repositorypkg::kValidateWriteAccess,
                 [this](grpc::ServerCall& call, const repositorypkg::RepoAccessQuery& q) {
                   return ValidateWriteAccess(call.context(), q);
                 });
}

}  // namespace vuvedu::server::repository
