// Repository checks of an application: reachability of each source's repository, then a trial
// manifest generation per source on the repository server.
#include <utility>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/gpg.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"
#include "util/vorn/validation.h"

namespace vuvedu::vorn {
namespace {

namespace api = reposerver::apiclient;

// What the repository checks gather before looking at the sources.
struct RepoContext {
  // The references here are borrowed: client from the connection ValidateRepo opened, the others
  // from its arguments. The struct must not outlive that call.
  const context::Context& ctx;
  const v1alpha1::Application& app;
  const v1alpha1::AppProject& project;
  db::VornDB& db;
  settings::SettingsManager& settings;
  api::RepoServerServiceClient& client;
  // From here on the members start empty and are filled by ValidateRepo as its lookups succeed.
  // ValidateSourceRepos and VerifyGenerateManifests read them without checking, so they must be
  // set before either runs.
  v1alpha1::HelmOptions helm_options;
  std::vector<v1alpha1::Repository> helm_repos;
  std::vector<v1alpha1::RepoCreds> helm_creds;
  std::vector<v1alpha1::Repository> oci_repos;
  std::vector<v1alpha1::RepoCreds> oci_creds;
  std::string kube_version;
  std::vector<engine::kubectl::APIResourceInfo> api_resources;
  std::map<std::string, bool> enabled_source_types;
};

// Keeps the order, a before b, and does not drop duplicates. Both inputs stay unchanged, so the
// shared lists in RepoContext can be reused for the next source.
template <typename T>
std::vector<T> Concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One manifest request per source; a source directory without manifests is not a problem.
Conditions VerifyGenerateManifests(RepoContext& rc,
                                   const std::vector<v1alpha1::ApplicationSource>& sources,
                                   const RefSourceMapping& ref_sources,
                                   const std::vector<std::string>& api_versions) {
  // These settings are the same for all sources, so they are read once. A failure gives a single
  // condition and no source is tried.
  auto kustomize = rc.settings.GetKustomizeSettings();
  if (!kustomize) {
    return {InvalidSpecCondition(
        gofmt::Sprintf("Error getting Kustomize settings: %v", kustomize.error()))};
  }
  Conditions conditions;
  const auto& annotations = rc.app.metadata.annotations;
  // The annotation belongs to the application, not to a source, so one lookup serves all requests.
  // A missing annotation is sent as an empty string.
  auto paths = annotations.find(std::string(v1alpha1::kAnnotationKeyManifestGeneratePaths));
  for (const auto& source : sources) {
    // The list can hold the hydrator's dry source instead of the sources tested earlier, so the
    // repository is looked up here again. A failure becomes a condition and the loop goes on, so
    // one bad source does not hide problems in the next.
    auto repo = rc.db.GetRepository(rc.ctx, source.repo_url, rc.project.metadata.name);
    if (!repo) {
      conditions.push_back(
          InvalidSpecCondition(gofmt::Sprintf("Unable to get repository: %v", repo.error())));
      continue;
    }
    // The next three settings are read inside the loop, so a setting that keeps failing adds one
    // condition per source, and no request is sent for that source.
    auto installation_id = rc.settings.GetInstallationID();
    if (!installation_id) {
      conditions.push_back(InvalidSpecCondition(
          gofmt::Sprintf("Error getting installation ID: %v", installation_id.error())));
      continue;
    }
    auto label_key = rc.settings.GetAppInstanceLabelKey();
    if (!label_key) {
      conditions.push_back(InvalidSpecCondition(
          gofmt::Sprintf("Error getting app label key ID: %v", label_key.error())));
      continue;
    }
    auto tracking = rc.settings.GetTrackingMethod();
    if (!tracking) {
      conditions.push_back(InvalidSpecCondition(
          gofmt::Sprintf("Error getting trackingMethod: %v", tracking.error())));
      continue;
    }

    // The URL is taken from the source as written, while type, name and proxy come from the stored
    // record. The two copy calls below add the record's credentials and settings.
    v1alpha1::Repository request_repo{.repo = source.repo_url,
                                      .type = repo->type,
                                      .name = repo->name,
                                      .proxy = repo->proxy,
                                      .no_proxy = repo->no_proxy};
    request_repo.CopyCredentialsFromRepo(&*repo);
    request_repo.CopySettingsFrom(&*repo);

    // An OCI source gets the permitted OCI repositories and credentials appended to the helm ones;
    // other sources get the helm lists alone. Signatures are verified only if the project lists
    // signature keys and GPG is enabled. request_repo is moved from here and must not be read
    // afterwards.
    api::ManifestRequest request{
        .repo = std::move(request_repo),
        .revision = source.target_revision,
        .app_label_key = *label_key,
        .app_name = rc.app.metadata.name,
        .namespace_ = rc.app.spec.destination.namespace_,
        .application_source = source,
        .repos = source.IsOCI() ? Concat(rc.helm_repos, rc.oci_repos) : rc.helm_repos,
        .kustomize_options = *kustomize,
        .kube_version = rc.kube_version,
        .api_versions = api_versions,
        .verify_signature = !rc.project.spec.signature_keys.empty() && gpg::IsGPGEnabled(),
        .helm_repo_creds = source.IsOCI() ? Concat(rc.helm_creds, rc.oci_creds) : rc.helm_creds,
        .no_revision_cache = true,
        .tracking_method = *tracking,
        .enabled_source_types = rc.enabled_source_types,
        .helm_options = rc.helm_options,
        .has_multiple_sources = rc.app.spec.HasMultipleSources(),
        .ref_sources = ref_sources,
        .project_source_repos = rc.project.spec.source_repos,
        .project_name = rc.project.metadata.name,
        .annotation_manifest_generate_paths = paths == annotations.end() ? "" : paths->second,
        .installation_id = *installation_id,
    };
    // The generated manifests are not looked at; this is a trial run and only success or failure
    // matters.
    auto generated = rc.client.Call(rc.ctx, api::kGenerateManifest, request);
    if (generated) continue;
    const auto& err = generated.error();
    // Both the code and the text must match. NotFound with "path: matched no files in deploy" is
    // skipped, while NotFound with "revision not found" and an internal error saying "matched no
    // files" are both reported.
    if (errors::HasCode(err, errors::Code::kNotFound) &&
        err.message().find("matched no files") != std::string::npos) {
      continue;
    }
    conditions.push_back(InvalidSpecCondition(
        gofmt::Sprintf("Unable to generate manifests in %s: %s", source.path, err.message())));
  }
  return conditions;
}

// Reachability of each source's repository, then manifest generation.
errors::Result<Conditions> ValidateSourceRepos(
    RepoContext& rc, const std::vector<v1alpha1::ApplicationSource>& sources) {
  Conditions conditions;
  for (const auto& source : sources) {
    // A storage failure ends the whole call as an error, unlike the same lookup in
    // VerifyGenerateManifests, which yields a condition.
    auto repo = rc.db.GetRepository(rc.ctx, source.repo_url, rc.project.metadata.name);
    if (!repo) return std::unexpected(repo.error());
    auto tested = TestRepoWithKnownType(rc.ctx, rc.client, *repo, source.IsHelm(),
                                        source.IsHelmOci(), source.IsOCI());
    if (!tested) {
      // StringForLogging renders the repository record for the message. The text is wrapped twice,
      // so the condition reads "repository not accessible: repositories not accessible: ...".
      std::string text = gofmt::Sprintf("repositories not accessible: %v: %v",
                                        repo->StringForLogging(), tested.error());
      conditions.push_back(
          InvalidSpecCondition(gofmt::Sprintf("repository not accessible: %v", text)));
    }
    // This comes before the return for an unreachable repository, so a source with conflicting
    // tool sections fails the call even when its repository is down.
    if (auto type = source.ExplicitType(); !type) {
      return errors::Fail(gofmt::Errorf("error verifying source type: %w", type.error()));
    }
    // The first unreachable repository ends the validation: later sources are not tested and no
    // manifests are requested.
    if (!tested) return conditions;
  }

  // With a source hydrator, the dry source replaces the whole list, so exactly one manifest
  // request is made.
  std::vector<v1alpha1::ApplicationSource> manifest_sources = sources;
  if (rc.app.spec.source_hydrator) {
    manifest_sources = {rc.app.spec.source_hydrator->GetDrySource()};
  }
  // No revisions are passed, so the ref sources keep their own target revisions. The lambda only
  // adapts the storage lookup to RepositoryGetter.
  auto ref_sources = GetRefSources(
      rc.ctx, manifest_sources, rc.app.spec.project,
      [&](const context::Context& ctx, const std::string& url, const std::string& project) {
        return rc.db.GetRepository(ctx, url, project);
      },
      {});
  if (!ref_sources) {
    return errors::Fail(gofmt::Errorf("error getting ref sources: %w", ref_sources.error()));
  }
  // Kinds are included, so a Pod contributes both "v1" and "v1/Pod".
  auto api_versions = APIResourcesToStrings(rc.api_resources, true);
  auto found = VerifyGenerateManifests(rc, manifest_sources, *ref_sources, api_versions);
  // An unreachable repository has already returned above, so conditions is empty at this point and
  // the result holds manifest problems alone.
  conditions.insert(conditions.end(), found.begin(), found.end());
  return conditions;
}

// Closes the repository server connection however the validation ends.
struct CloseOnExit {
  // Held by reference, so the closer must outlive this guard.
  io::Closer& closer;
  ~CloseOnExit() { io::Close(closer); }
};

}  // namespace

// Gathers what the manifest requests share, then hands over to ValidateSourceRepos. The lookups
// run before any repository is tested, and the first that fails ends the call.
errors::Result<Conditions> ValidateRepo(const context::Context& ctx,
                                        const v1alpha1::Application& app,
                                        reposerver::apiclient::Clientset& repo_clientset,
                                        db::VornDB& db, const engine::kubectl::Kubectl& kubectl,
                                        const v1alpha1::AppProject& project,
                                        settings::SettingsManager& settings) {
  auto opened = repo_clientset.NewRepoServerClient();
  if (!opened) {
    return errors::Fail(
        gofmt::Errorf("error instantiating new repo server client: %w", opened.error()));
  }
  // The names refer into opened, which keeps owning both objects. The guard is declared after
  // opened and is therefore destroyed first, while the closer still exists.
  auto& [closer, client] = *opened;
  CloseOnExit close_on_exit{*closer};

  RepoContext rc{
      .ctx = ctx, .app = app, .project = project, .db = db, .settings = settings, .client = client};
  auto helm_options = settings.GetHelmSettings();
  if (!helm_options) {
    return errors::Fail(gofmt::Errorf("error getting helm settings: %w", helm_options.error()));
  }
  rc.helm_options = std::move(*helm_options);
  auto helm_repos = db.ListHelmRepositories(ctx);
  if (!helm_repos) {
    return errors::Fail(gofmt::Errorf("error listing helm repos: %w", helm_repos.error()));
  }
  // The lists are cut down to what the project permits before they are stored, so requests do not
  // carry repositories or credentials of other projects.
  rc.helm_repos = GetPermittedRepos(project, *helm_repos);
  auto helm_creds = db.GetAllHelmRepositoryCredentials(ctx);
  if (!helm_creds) {
    return errors::Fail(gofmt::Errorf("error getting helm repo creds: %w", helm_creds.error()));
  }
  auto oci_repos = db.ListOCIRepositories(ctx);
  if (!oci_repos) {
    return errors::Fail(gofmt::Errorf("failed to list oci repositories: %w", oci_repos.error()));
  }
  rc.oci_repos = GetPermittedRepos(project, *oci_repos);
  rc.helm_creds = GetPermittedReposCredentials(project, *helm_creds);
  auto oci_creds = db.GetAllOCIRepositoryCredentials(ctx);
  if (!oci_creds) {
    return errors::Fail(gofmt::Errorf("failed to get OCI credentials: %w", oci_creds.error()));
  }
  rc.oci_creds = GetPermittedReposCredentials(project, *oci_creds);

  // A destination that cannot be resolved is treated as a problem of the spec and becomes a
  // condition. The failures after it, from building the REST config to querying the cluster, are
  // errors.
  auto cluster = GetDestinationCluster(ctx, app.spec.destination, db);
  if (!cluster) {
    return Conditions{
        InvalidSpecCondition(gofmt::Sprintf("Unable to get cluster: %v", cluster.error()))};
  }
  auto described = cluster->RESTConfig();
  if (!described) {
    return errors::Fail(gofmt::Errorf("error getting cluster REST config: %w", described.error()));
  }
  auto config = v1alpha1::KubeRestConfig(*described);
  if (!config) {
    return errors::Fail(gofmt::Errorf("error getting cluster REST config: %w", config.error()));
  }
  // This asks the live cluster, so a cluster that is registered but does not answer fails here,
  // before any repository is tested.
  auto version = kubectl.GetServerVersion(*config);
  if (!version) {
    return errors::Fail(gofmt::Errorf("error getting k8s server version: %w", version.error()));
  }
  cluster->info.server_version = *version;
  rc.kube_version = *version;
  // The result is turned into the api_versions strings once the repositories have been tested.
  auto resources = kubectl.GetAPIResources(*config, false, engine::kubectl::NoopFilter());
  if (!resources) {
    return errors::Fail(gofmt::Errorf("error getting API resources: %w", resources.error()));
  }
  rc.api_resources = std::move(*resources);
  auto enabled = settings.GetEnabledSourceTypes();
  if (!enabled) {
    return errors::Fail(gofmt::Errorf("error getting enabled source types: %w", enabled.error()));
  }
  rc.enabled_source_types = std::move(*enabled);

  auto sources = app.spec.GetSources();
  return ValidateSourceRepos(
      rc, std::vector<v1alpha1::ApplicationSource>(sources.begin(), sources.end()));
}

}  // namespace vuvedu::vorn
