// Desired state retrieval: the manifests of every source of an application, rendered by the
// repository server.
#include <nlohmann/json.hpp>

#include "server/deeplinks/deeplinks.h"
#include "controller/state.h"
#include "reposerver/apiclient/clientset.h"
#include "util/app/path/path.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"
#include "util/stats/stats.h"
#include "util/vorn/destination.h"
#include "util/vorn/validation.h"

namespace vuvedu::controller {

using deeplinks::GetAppLogFields;

using nlohmann::json;

namespace {

// Closes a repository-server connection when the call returns.
struct ConnectionCloser {
  // May be null, in which case the destructor does nothing.
  std::unique_ptr<io::Closer> closer;
  ~ConnectionCloser() {
    if (closer) io::Close(*closer);
  }
};

// The cast truncates toward zero, so 1,999 microseconds count as 1 ms.
int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Reads repositories, credentials, settings and the destination cluster once, then handles the
// sources in order: optionally asks the repository server whether the relevant paths changed, has
// it generate the manifests, and appends the objects to one list. The revisions argument is both
// input and output: it is lengthened to the number of sources and empty entries receive the
// source's target revision. The first error ends the call, and objects already rendered from
// earlier sources are dropped.
errors::Result<RepoObjs> appStateManager::GetRepoObjs(
    const context::Context& ctx, const v1alpha1::Application& app,
    const v1alpha1::ApplicationSources& sources, const std::string& app_label_key,
    std::vector<std::string>& revisions, bool no_cache, bool no_revision_cache,
    bool verify_signature, const v1alpha1::AppProject& project, bool send_runtime_state) {
  stats::TimingStats ts = stats::NewTimingStats();

  auto helm_repos = db->ListHelmRepositories(ctx);
  if (!helm_repos) {
    return errors::Fail(errors::Wrap(helm_repos.error(), "failed to list Helm repositories"));
  }
  // Repositories and credentials are filtered through the project before they go into a request,
  // so the repository server receives only those that the project permits.
  std::vector<v1alpha1::Repository> permitted_helm_repos =
      vorn::GetPermittedRepos(project, *helm_repos);
  auto oci_repos = db->ListOCIRepositories(ctx);
  if (!oci_repos) {
    return errors::Fail(errors::Wrap(oci_repos.error(), "failed to list OCI repositories"));
  }
  std::vector<v1alpha1::Repository> permitted_oci_repos =
      vorn::GetPermittedRepos(project, *oci_repos);
  ts.AddCheckpoint("repo_ms");

  auto helm_creds = db->GetAllHelmRepositoryCredentials(ctx);
  if (!helm_creds) {
    return errors::Fail(errors::Wrap(helm_creds.error(), "failed to get Helm credentials"));
  }
  std::vector<v1alpha1::RepoCreds> permitted_helm_creds =
      vorn::GetPermittedReposCredentials(project, *helm_creds);
  auto oci_creds = db->GetAllOCIRepositoryCredentials(ctx);
  if (!oci_creds) {
    return errors::Fail(errors::Wrap(oci_creds.error(), "failed to get OCI credentials"));
  }
  std::vector<v1alpha1::RepoCreds> permitted_oci_creds =
      vorn::GetPermittedReposCredentials(project, *oci_creds);

  auto enabled_source_types = settings_mgr->GetEnabledSourceTypes();
  if (!enabled_source_types) {
    return errors::Fail(
        errors::Wrap(enabled_source_types.error(), "failed to get enabled source types"));
  }
  ts.AddCheckpoint("plugins_ms");

  auto kustomize_settings = settings_mgr->GetKustomizeSettings();
  if (!kustomize_settings) {
    return errors::Fail(
        errors::Wrap(kustomize_settings.error(), "failed to get Kustomize settings"));
  }
  auto helm_settings = settings_mgr->GetHelmSettings();
  if (!helm_settings) {
    return errors::Fail(errors::Wrap(helm_settings.error(), "failed to get Helm settings"));
  }
  auto tracking_method = settings_mgr->GetTrackingMethod();
  if (!tracking_method) {
    return errors::Fail(errors::Wrap(tracking_method.error(), "failed to get trackingMethod"));
  }
  auto installation_id = settings_mgr->GetInstallationID();
  if (!installation_id) {
    return errors::Fail(errors::Wrap(installation_id.error(), "failed to get installation ID"));
  }

  // The destination has to resolve even when send_runtime_state is false, so an unknown cluster
  // fails the call before any manifest is requested.
  auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, *db);
  if (!cluster) {
    return errors::Fail(errors::Wrap(cluster.error(), "failed to get destination cluster"));
  }
  ts.AddCheckpoint("build_options_ms");

  // Both stay empty unless runtime state is requested, and the requests below then carry an empty
  // version and an empty API list.
  std::string server_version;
  std::vector<engine::kubectl::APIResourceInfo> api_resources;
  if (send_runtime_state) {
    auto versions = live_state_cache->GetVersionsInfo(*cluster);
    if (!versions) {
      return errors::Fail(errors::Wrap(
          versions.error(), "failed to get cluster version for cluster {:?}", cluster->server));
    }
    server_version = std::move(versions->first);
    api_resources = std::move(versions->second);
  }

  auto client = repo_clientset->NewRepoServerClient();
  if (!client)
    return errors::Fail(errors::Wrap(client.error(), "failed to connect to repo server"));
  // Takes over the connection's closer, so every return from here on, including the error returns
  // inside the loop, closes the connection. Moving client->first leaves client->second usable;
  // repo_client refers into client, which is declared earlier and therefore outlives the closer.
  ConnectionCloser closing{std::move(client->first)};
  const repoapi::RepoServerServiceClient& repo_client = client->second;

  const std::string project_name = project.metadata.name;
  vorn::RepositoryGetter get_repository =
      [this](const context::Context& c, const std::string& url,
             const std::string& proj) -> errors::Result<v1alpha1::Repository> {
    return db->GetRepository(c, url, proj);
  };
  // This runs before the loop below fills in empty revisions, so it works from the list as the
  // caller passed it.
  auto ref_sources = vorn::GetRefSources(ctx, sources, app.spec.project, get_repository, revisions);
  if (!ref_sources)
    return errors::Fail(errors::Wrap(ref_sources.error(), "failed to get ref sources"));
  // Left empty for a single-source application, whose synced state is one revision and not a list.
  vorn::RefSourceMapping synced_ref_sources;
  if (app.spec.HasMultipleSources()) {
    synced_ref_sources =
        vorn::GetSyncedRefSources(*ref_sources, sources, app.status.sync.revisions);
  }

  const auto& annotations = app.metadata.annotations;
  auto paths_annotation =
      annotations.find(std::string(::vuvedu::common::kAnnotationKeyManifestGeneratePaths));
  const bool has_paths_annotation = paths_annotation != annotations.end();
  // A missing annotation and an empty one both give "", and neither leads to the changed-paths
  // question. A single space is not empty and does lead to it.
  const std::string paths_value = has_paths_annotation ? paths_annotation->second : "";

  const std::string app_name = app.InstanceName(namespace_);
  const std::vector<std::string> api_versions = vorn::APIResourcesToStrings(api_resources, true);
  RepoObjs out;
  const size_t n = sources.size();
  // Only ever grows the list: extra entries from the caller stay untouched, while missing ones are
  // added as empty strings and filled in the loop.
  if (revisions.size() < n) revisions.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const v1alpha1::ApplicationSource& source = sources[i];
    // Written to the caller's list, so after the call it shows which revision was asked for. With
    // an entry "" and target revision "main", the caller reads back "main".
    if (revisions[i].empty()) revisions[i] = source.target_revision;
    auto repo = db->GetRepository(ctx, source.repo_url, project_name);
    if (!repo) {
      return errors::Fail(errors::Wrap(repo.error(), "failed to get repo {:?}", source.repo_url));
    }
    std::string synced_revision = app.status.sync.revision;
    if (app.spec.HasMultipleSources()) {
      // Synced revisions are matched to sources by index. If a source was added since the last
      // sync, the list is too short and the value is empty, which rules out the question below.
      synced_revision =
          i < app.status.sync.revisions.size() ? app.status.sync.revisions[i] : std::string();
    }
    // A local copy: an answer from the server may replace it for rendering, while the caller's
    // entry keeps the requested revision.
    std::string revision = revisions[i];

    // The server is asked only if there is something to compare: a repository with depth 0, an
    // earlier synced revision, an ordinary source and a non-empty paths annotation. For a single
    // source the two revisions must also differ: synced "abc" against "main" asks, "main" against
    // "main" doesn't. With several sources even equal revisions are asked about.
    const bool ask_changes = repo->depth == 0 && !synced_revision.empty() && !source.IsRef() &&
                             has_paths_annotation && !paths_value.empty() &&
                             (synced_revision != revision || app.spec.HasMultipleSources());
    if (ask_changes) {
      repoapi::UpdateRevisionForPathsRequest request{
          .repo = *repo,
          .app_label_key = app_label_key,
          .app_name = app_name,
          .namespace_ = app.spec.destination.namespace_,
          .application_source = source,
          .tracking_method = *tracking_method,
          .ref_sources = *ref_sources,
          .kube_version = server_version,
          .api_versions = api_versions,
          .has_multiple_sources = app.spec.HasMultipleSources(),
          .synced_revision = synced_revision,
          .revision = revision,
          .paths = app::path::GetSourceRefreshPaths(app, source),
          .no_revision_cache = no_revision_cache,
          .installation_id = *installation_id,
          .synced_ref_sources = synced_ref_sources,
      };
      auto answer = repo_client.Call(ctx, repoapi::kUpdateRevisionForPaths, request);
      if (!answer) {
        return errors::Fail(errors::Wrap(
            answer.error(), "failed to compare revisions for source {} of {}", i + 1, n));
      }
      // The flag is only ever set, never cleared, so one changed source is enough to mark the
      // whole application.
      if (answer->changes) out.revisions_may_have_changes = true;
      // An empty revision in the answer means keep the requested one; otherwise the manifests are
      // rendered at the revision the server named.
      if (!answer->revision.empty()) revision = answer->revision;
    } else if (!source.IsRef()) {
      // Without a question nothing is known about the paths, so a change has to be assumed. A ref
      // source leaves the flag as it was.
      out.revisions_may_have_changes = true;
    }

    // Copied afresh for each source, because the lists are moved into the request and an OCI
    // source extends them; the permitted lists must stay intact for the next source.
    std::vector<v1alpha1::Repository> repos = permitted_helm_repos;
    std::vector<v1alpha1::RepoCreds> creds = permitted_helm_creds;
    if (source.IsOCI()) {
      repos.insert(repos.end(), permitted_oci_repos.begin(), permitted_oci_repos.end());
      // The OCI credentials travel in the same request field as the Helm ones, helm_repo_creds.
      creds.insert(creds.end(), permitted_oci_creds.begin(), permitted_oci_creds.end());
    }

    log::Default()
        .WithFields(GetAppLogFields(app))
        .Debugf("Generating Manifest for source %s revision %s", codec::ToJSON(source), revision);
    repoapi::ManifestRequest request{
        .repo = *repo,
        .revision = revision,
        .no_cache = no_cache,
        .app_label_key = app_label_key,
        .app_name = app_name,
        .namespace_ = app.spec.destination.namespace_,
        .application_source = source,
        .repos = std::move(repos),
        .plugins = {},
        .kustomize_options = *kustomize_settings,
        .kube_version = server_version,
        .api_versions = api_versions,
        .verify_signature = verify_signature,
        .helm_repo_creds = std::move(creds),
        .no_revision_cache = no_revision_cache,
        .tracking_method = *tracking_method,
        .enabled_source_types = *enabled_source_types,
        .helm_options = *helm_settings,
        .has_multiple_sources = app.spec.HasMultipleSources(),
        .ref_sources = *ref_sources,
        .project_source_repos = project.spec.source_repos,
        .project_name = project_name,
        .annotation_manifest_generate_paths = paths_value,
        .installation_id = *installation_id,
    };
    // Generation is requested for each source, ref sources included, and whatever the
    // changed-paths answer was. That answer influences the flag and the revision but doesn't skip
    // rendering.
    auto manifests = repo_client.Call(ctx, repoapi::kGenerateManifest, request);
    if (!manifests) {
      return errors::Fail(errors::Wrap(
          manifests.error(), "failed to generate manifest for source {} of {}", i + 1, n));
    }
    auto objs = unmarshalManifests(manifests->manifests);
    if (!objs) {
      return errors::Fail(errors::Wrap(
          objs.error(), "failed to unmarshal manifests for source {} of {}", i + 1, n));
    }
    // Objects are appended in source order with no merging here, so the same object from two
    // sources appears twice in targets.
    for (auto& obj : *objs) out.targets.push_back(std::move(obj));
    // Moved only after unmarshalManifests has read the response. One entry is added per source, so
    // manifest_infos[i] belongs to sources[i].
    out.manifest_infos.push_back(std::move(*manifests));
  }
  ts.AddCheckpoint("manifests_ms");

  log::Fields fields = GetAppLogFields(app);
  // Each checkpoint name becomes a log field, so a checkpoint named like an application field
  // would overwrite that field.
  for (const auto& [name, took] : ts.Timings()) fields[name] = Millis(took);
  fields["time_ms"] = Millis(stats::Now() - ts.start_time);
  log::Default().WithFields(std::move(fields)).Info("GetRepoObjs stats");
  return out;
}

// Asks the repository server which concrete revision a name such as a branch stands for. Both the
// lookup and the call use the background context, so a caller can't cancel them or give them a
// deadline.
errors::Result<std::string> appStateManager::ResolveGitRevision(
    const std::string& repo_url, const std::string& ambiguous_revision) {
  auto client = repo_clientset->NewRepoServerClient();
  if (!client)
    return errors::Fail(errors::Wrap(client.error(), "failed to connect to repo server"));
  ConnectionCloser closing{std::move(client->first)};
  // The project argument is empty because no application, and so no project, is involved.
  auto repo = db->GetRepository(context::Background(), repo_url, "");
  if (!repo) return errors::Fail(errors::Wrap(repo.error(), "failed to get repo {:?}", repo_url));
  // The request needs an application, so a temporary one is built that holds nothing but the
  // source's repository and revision.
  v1alpha1::Application app;
  app.spec.source =
      v1alpha1::ApplicationSource{.repo_url = repo_url, .target_revision = ambiguous_revision};
  auto resolved = client->second.Call(
      context::Background(), repoapi::kResolveRevision,
      repoapi::ResolveRevisionRequest{
          .repo = *repo, .app = std::move(app), .ambiguous_revision = ambiguous_revision});
  if (!resolved) {
    return errors::Fail(
        errors::Wrap(resolved.error(), "failed to determine whether the dry source has changed"));
  }
  return resolved->revision;
}

}  // namespace vuvedu::controller
