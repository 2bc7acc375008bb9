// GetManifests and GetManifestsWithFiles: the repository server renders, this service gathers
// what the request needs, relays and masks the Secrets in the answer.
#include <nlohmann/json.hpp>

#include "engine/pkg/diff/normalize.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "server/application/internal.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/manifeststream/stream.h"
#include "util/security/security.h"
#include "util/settings/settings.h"
#include "util/vorn/destination.h"
#include "util/vorn/names.h"
#include "util/vorn/project.h"
#include "util/vorn/validation.h"

namespace vuvedu::server::application {

namespace repoapi = ::vuvedu::reposerver::apiclient;

namespace {

// Copies rather than moves, because the lists handed in belong to the shared query and are read
// again for the next source. The elements of a come before those of b and duplicates stay: two
// Helm entries joined with one OCI entry give three, the OCI one last.
template <typename T>
std::vector<T> Joined(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// What both methods learn of the destination cluster.
struct ClusterFacts {
  // Goes into the request's kube_version as the cluster access routine returned it.
  std::string server_version;
  // Strings such as apps/v1/Deployment, copied into the api_versions of every request built from
  // these facts.
  std::vector<std::string> api_versions;
};

}  // namespace

// Rewrites the list in place and stops at the first manifest it cannot handle. Entries before that
// one may be masked by then while later ones are still as rendered, so a caller must drop the
// whole list on failure, as both methods below do.
errors::Status HideManifestSecrets(std::vector<std::string>& manifests,
                                   const std::set<std::string>& sensitive_annotations) {
  // HideSecretData takes a map of flags, so each annotation key of the set becomes an entry set to
  // true.
  std::map<std::string, bool> hide;
  for (const auto& key : sensitive_annotations) hide[key] = true;
  for (std::string& manifest : manifests) {
    // With exceptions off, bad text gives a discarded value instead of a throw, and the check
    // below turns it into an error status. Text after the closing brace counts as bad too. Of a
    // repeated key the last value is kept, so that value decides whether the manifest is masked.
    nlohmann::json object = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
    // Valid JSON that is not an object, such as [1], fails the call as well instead of being
    // passed through.
    if (object.is_discarded() || !object.is_object()) {
      return errors::Fail(gofmt::Errorf("error unmarshaling manifest into unstructured: %w",
                                        errors::Error("the manifest is not a JSON object")));
    }
    auto kind = object.find("kind");
    auto api_version = object.find("apiVersion");
    // The order of these checks matters: the iterators are compared with end() before they are
    // dereferenced, and is_string() comes before get_ref, which throws on another type. A slash in
    // apiVersion marks a named group, so "v1" goes on to the masking while "example.com/v1" is
    // left alone.
    if (kind == object.end() || *kind != "Secret" || api_version == object.end() ||
        !api_version->is_string() ||
        api_version->get_ref<const std::string&>().find('/') != std::string::npos) {
      continue;
    }
    // The object is moved away here, so neither it nor the iterators into it may be used
    // afterwards. One object goes in and nullopt takes the place of the second, which is why just
    // the first half of the resulting pair is read.
    auto masked = engine::diff::HideSecretData(std::move(object), std::nullopt, hide);
    if (!masked) return errors::Fail(gofmt::Errorf("error hiding secret data: %w", masked.error()));
    // Only a masked Secret is serialized again, which may change its spacing and key order. The
    // manifests skipped above keep their text byte for byte.
    manifest = masked->first->dump();
  }
  return {};
}

// Opens a client, gathers the repositories, credentials and settings that both methods need, and
// then runs the action once, before returning. If a lookup fails the action does not run at all.
// The client and the query live only for the duration of this call, so an action must not keep
// references to them.
errors::Status Server::QueryRepoServer(const context::Context& ctx,
                                       const v1alpha1::AppProject& project,
                                       const RepoServerAction& action) const {
  if (!o_.repo_clientset) {
    return errors::Fail(gofmt::Errorf("error creating repo server client: %w",
                                      errors::Error("no repository server is configured")));
  }
  auto opened = o_.repo_clientset->NewRepoServerClient();
  if (!opened) {
    return errors::Fail(gofmt::Errorf("error creating repo server client: %w", opened.error()));
  }
  // These names refer into opened, which therefore has to outlive the guard declared next. Locals
  // are destroyed in reverse order, so it does.
  auto& [closer, client] = *opened;
  // Closes the connection on every way out, including the early returns of the lookups below.
  struct CloseOnReturn {
    io::Closer& closer;
    ~CloseOnReturn() { io::Close(closer); }
  } close_on_return{*closer};

  RepoServerQuery q;
  auto helm_repos = o_.db->ListHelmRepositories(ctx);
  if (!helm_repos) {
    return errors::Fail(gofmt::Errorf("error listing helm repositories: %w", helm_repos.error()));
  }
  // The full list is narrowed by the project before it enters the query, so the action sees the
  // permitted entries alone. The credentials and the OCI lists below go through the same step.
  q.helm_repos = vorn::GetPermittedRepos(project, *helm_repos);
  auto helm_creds = o_.db->GetAllHelmRepositoryCredentials(ctx);
  if (!helm_creds) {
    return errors::Fail(
        gofmt::Errorf("error getting helm repository credentials: %w", helm_creds.error()));
  }
  auto helm_options = o_.settings_mgr->GetHelmSettings();
  if (!helm_options) {
    return errors::Fail(gofmt::Errorf("error getting helm settings: %w", helm_options.error()));
  }
  q.helm_options = std::move(*helm_options);
  q.helm_creds = vorn::GetPermittedReposCredentials(project, *helm_creds);
  auto source_types = o_.settings_mgr->GetEnabledSourceTypes();
  if (!source_types) {
    return errors::Fail(
        gofmt::Errorf("error getting settings enabled source types: %w", source_types.error()));
  }
  q.enabled_source_types = std::move(*source_types);
  // The OCI lists are not cancelled with the request.
  const context::Context background = context::Background();
  // Both OCI lists are read whatever the kind of source, so a failure here also ends requests that
  // would have used the Helm lists alone.
  auto oci_repos = o_.db->ListOCIRepositories(background);
  if (!oci_repos) {
    return errors::Fail(gofmt::Errorf("failed to list OCI repositories: %w", oci_repos.error()));
  }
  q.oci_repos = vorn::GetPermittedRepos(project, *oci_repos);
  auto oci_creds = o_.db->GetAllOCIRepositoryCredentials(background);
  if (!oci_creds) {
    return errors::Fail(gofmt::Errorf("failed to get OCI credentials: %w", oci_creds.error()));
  }
  q.oci_creds = vorn::GetPermittedReposCredentials(project, *oci_creds);
  return action(client, q);
}

namespace {

// The destination's version and API versions, through the cluster access routines.
errors::Result<ClusterFacts> ReadClusterFacts(const engine::kubectl::Kubectl& kubectl,
                                              const kube::RestConfig& config) {
  ClusterFacts facts;
  // Both reads have to succeed, as no partly filled facts are returned. Each method calls this
  // once per request, so all sources of an application are rendered against the same facts.
  auto version = kubectl.GetServerVersion(config);
  if (!version)
    return errors::Fail(gofmt::Errorf("error getting server version: %w", version.error()));
  facts.server_version = std::move(*version);
  auto resources = kubectl.GetAPIResources(config, false, engine::kubectl::NoopFilter());
  if (!resources) {
    return errors::Fail(gofmt::Errorf("error getting API resources: %w", resources.error()));
  }
  facts.api_versions = vorn::APIResourcesToStrings(*resources, true);
  return facts;
}

}  // namespace

// Checks the query and the caller's right to get the application, then sends the repository server
// one request per source, in order. The manifests are merged and masked at the end. A single
// failing source fails the whole call, so a caller does not receive part of an application.
errors::Result<appsvc::reposerver::ManifestResponse> Server::GetManifests(
    const context::Context& ctx, const appsvc::ApplicationManifestQuery& q) const {
  if (q.name.empty())
    return errors::Fail(InvalidArgumentError("invalid request: application name is missing"));
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace, q.name);
  if (!got) return errors::Fail(got.error());
  // References into got, which stays in scope until the method returns, so the action below can
  // capture them.
  const auto& [app, project] = *got;
  // Checks the namespace recorded in the loaded application, not the one named in the query.
  if (!IsNamespaceEnabled(app.metadata.namespace_)) {
    return errors::Fail(security::NamespaceNotPermittedError(app.metadata.namespace_));
  }
  // Has to come before the action, which dereferences the pointer.
  if (!o_.kubectl) return errors::Fail("no cluster access is configured");

  // Filled by the action, which can return only a status. Capturing by reference works because
  // QueryRepoServer runs the action before it returns.
  std::vector<repoapi::ManifestResponse> answers;
  auto st = QueryRepoServer(
      ctx, project,
      [&](repoapi::RepoServerServiceClient& client, const RepoServerQuery& rq) -> errors::Status {
        // Read once and then copied into each request, since the sources share it.
        auto label_key = o_.settings_mgr->GetAppInstanceLabelKey();
        if (!label_key) {
          return errors::Fail(gofmt::Errorf(
              "error getting app instance label key from settings: %w", label_key.error()));
        }
        auto config = GetApplicationClusterConfig(ctx, app);
        if (!config) {
          return errors::Fail(
              gofmt::Errorf("error getting application cluster config: %w", config.error()));
        }
        auto facts = ReadClusterFacts(*o_.kubectl, *config);
        if (!facts) return errors::Fail(facts.error());

        std::vector<v1alpha1::ApplicationSource> sources;
        if (app.spec.HasMultipleSources()) {
          const int64_t n = static_cast<int64_t>(app.spec.sources.size());
          // Without this check, revisions[i] below could read past the end: positions {1, 2} with
          // one revision would reach for a second. Surplus revisions are ignored.
          if (q.revisions.size() < q.source_positions.size()) {
            return errors::Fail(InvalidArgumentError(
                "invalid request: every source position needs a revision at the same index"));
          }
          // A copy, so that the overrides below change this request and not the application.
          sources = app.spec.sources;
          for (size_t i = 0; i < q.source_positions.size(); ++i) {
            const int64_t position = q.source_positions[i];
            // Positions count from 1. With three sources, 3 selects index 2, while 0 and 4 are
            // refused. When a position is repeated, the last revision given for it stands.
            if (position < 1 || position > n)
              return errors::Fail("source position is out of range");
            sources[position - 1].target_revision = q.revisions[i];
          }
        } else {
          // With a source hydrator the dry source is rendered, otherwise the application's own.
          // Source positions and their revisions are not read in this branch, just as the query's
          // single revision is not read in the other one.
          v1alpha1::ApplicationSource source = app.spec.source_hydrator
                                                   ? app.spec.source_hydrator->GetDrySource()
                                                   : app.spec.GetSource();
          // An empty revision keeps the target revision stored with the source.
          if (!q.revision.empty()) source.target_revision = q.revision;
          sources.push_back(std::move(source));
        }

        // Repository lookups of the reference sources are not cancelled with the request.
        auto ref_sources = vorn::GetRefSources(
            context::Background(), sources, app.spec.project,
            [this](const context::Context& c, const std::string& url, const std::string& proj) {
              return o_.db->GetRepository(c, url, proj);
            },
            {});
        if (!ref_sources) {
          return errors::Fail(gofmt::Errorf("failed to get ref sources: %w", ref_sources.error()));
        }
        const std::string generate_paths =
            app.GetAnnotation(std::string(v1alpha1::kAnnotationKeyManifestGeneratePaths));
        // Requests go out one after another, so the answers end up in the order of the sources.
        // The settings read inside the loop are moved into each request and therefore have to be
        // fetched anew for the next source.
        for (const auto& source : sources) {
          auto repo = o_.db->GetRepository(ctx, source.repo_url, project.metadata.name);
          if (!repo)
            return errors::Fail(gofmt::Errorf("error getting repository: %w", repo.error()));
          auto kustomize = o_.settings_mgr->GetKustomizeSettings();
          if (!kustomize) {
            return errors::Fail(
                gofmt::Errorf("error getting kustomize settings: %w", kustomize.error()));
          }
          auto installation_id = o_.settings_mgr->GetInstallationID();
          if (!installation_id) {
            return errors::Fail(
                gofmt::Errorf("error getting installation ID: %w", installation_id.error()));
          }
          auto tracking = o_.settings_mgr->GetTrackingMethod();
          if (!tracking) {
            return errors::Fail(
                gofmt::Errorf("error getting trackingMethod from settings: %w", tracking.error()));
          }
          // Decided source by source, so one application can mix both kinds. An OCI source gets
          // the Helm entries followed by the OCI ones, any other source just the Helm entries.
          const bool oci = source.IsOCI();
          // Values the next source needs again are copied, those fetched in this pass are moved.
          // The designated initializers must follow the order in which ManifestRequest declares
          // its fields. InstanceName puts the namespace in front of the name for an application
          // outside the control-plane namespace, as in team-a_billing.
          repoapi::ManifestRequest request{
              .repo = std::move(*repo),
              .revision = source.target_revision,
              .no_cache = q.no_cache,
              .app_label_key = *label_key,
              .app_name = app.InstanceName(o_.ns),
              .namespace_ = app.spec.destination.namespace_,
              .application_source = source,
              .repos = oci ? Joined(rq.helm_repos, rq.oci_repos) : rq.helm_repos,
              .kustomize_options = std::move(*kustomize),
              .kube_version = facts->server_version,
              .api_versions = facts->api_versions,
              .helm_repo_creds = oci ? Joined(rq.helm_creds, rq.oci_creds) : rq.helm_creds,
              .tracking_method = std::move(*tracking),
              .enabled_source_types = rq.enabled_source_types,
              .helm_options = rq.helm_options,
              .has_multiple_sources = app.spec.HasMultipleSources(),
              .ref_sources = *ref_sources,
              .project_source_repos = project.spec.source_repos,
              .project_name = project.metadata.name,
              .annotation_manifest_generate_paths = generate_paths,
              .installation_id = std::move(*installation_id),
          };
          auto answer = client.Call(ctx, repoapi::kGenerateManifest, request);
          if (!answer)
            return errors::Fail(gofmt::Errorf("error generating manifests: %w", answer.error()));
          answers.push_back(std::move(*answer));
        }
        return {};
      });
  if (!st) return errors::Fail(st.error());

  repoapi::ManifestResponse out;
  // Flattens the answers in source order. Only the manifests are carried over, so the other fields
  // of the response keep their defaults.
  for (auto& answer : answers) {
    for (auto& manifest : answer.manifests) out.manifests.push_back(std::move(manifest));
  }
  // Runs on the merged list, so no source's manifests bypass it.
  if (auto masked = HideManifestSecrets(out.manifests, o_.settings_mgr->GetSensitiveAnnotations());
      !masked) {
    return errors::Fail(masked.error());
  }
  return out;
}

// Takes the query from the incoming stream, checks the caller's right to get the application, and
// relays the files that follow to the repository server without storing them here. One source is
// rendered, and its answer is masked like that of GetManifests.
errors::Result<appsvc::reposerver::ManifestResponse> Server::GetManifestsWithFiles(
    grpc::ServerCall& call,
    grpc::ServerReader<appsvc::ApplicationManifestQueryWithFilesWrapper>& in) const {
  const context::Context& ctx = call.context();
  // Used twice on the same stream: first for the query, then by SendRepoStream for the rest. Each
  // call consumes a message, so the query has to be taken off before the relay starts.
  const manifeststream::ApplicationStreamReceiver receive = [&in] { return in.Recv(); };
  auto query = manifeststream::ReceiveApplicationManifestQueryWithFiles(receive);
  if (!query) return errors::Fail(gofmt::Errorf("error getting query: %w", query.error()));
  if (query->name.empty()) {
    return errors::Fail(InvalidArgumentError("invalid request: application name is missing"));
  }
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, query->project,
                                               query->app_namespace, query->name);
  if (!got) return errors::Fail(got.error());
  const auto& [app, project] = *got;
  if (!o_.kubectl) return errors::Fail("no cluster access is configured");

  repoapi::ManifestResponse answer;
  auto st = QueryRepoServer(
      ctx, project,
      [&](repoapi::RepoServerServiceClient& client, const RepoServerQuery& rq) -> errors::Status {
        auto label_key = o_.settings_mgr->GetAppInstanceLabelKey();
        if (!label_key) {
          return errors::Fail(gofmt::Errorf(
              "error getting app instance label key from settings: %w", label_key.error()));
        }
        auto tracking = o_.settings_mgr->GetTrackingMethod();
        if (!tracking) {
          return errors::Fail(
              gofmt::Errorf("error getting trackingMethod from settings: %w", tracking.error()));
        }
        auto config = GetApplicationClusterConfig(ctx, app);
        if (!config) {
          return errors::Fail(
              gofmt::Errorf("error getting application cluster config: %w", config.error()));
        }
        auto facts = ReadClusterFacts(*o_.kubectl, *config);
        if (!facts) return errors::Fail(facts.error());
        // The request takes its project name and source repositories from this lookup, while the
        // project found during the access check has already selected the permitted repositories
        // and credentials.
        auto proj =
            vorn::GetAppProject(ctx, app, *o_.project_lister, o_.ns, *o_.settings_mgr, *o_.db);
        if (!proj)
          return errors::Fail(gofmt::Errorf("error getting app project: %w", proj.error()));
        // Rendered at the target revision stored in the application, as no override is applied
        // here.
        const v1alpha1::ApplicationSource source = app.spec.GetSource();
        auto repo = o_.db->GetRepository(ctx, source.repo_url, proj->metadata.name);
        if (!repo) return errors::Fail(gofmt::Errorf("error getting repository: %w", repo.error()));
        auto kustomize = o_.settings_mgr->GetKustomizeSettings();
        if (!kustomize) {
          return errors::Fail(
              gofmt::Errorf("error getting kustomize settings: %w", kustomize.error()));
        }
        // Built once, so what was fetched for it can be moved in. Fields not listed keep their
        // defaults, among them no_cache, has_multiple_sources and ref_sources.
        repoapi::ManifestRequest request{
            .repo = std::move(*repo),
            .revision = source.target_revision,
            .app_label_key = *label_key,
            .app_name = app.metadata.name,
            .namespace_ = app.spec.destination.namespace_,
            .application_source = source,
            .repos = rq.helm_repos,
            .kustomize_options = std::move(*kustomize),
            .kube_version = facts->server_version,
            .api_versions = facts->api_versions,
            .helm_repo_creds = rq.helm_creds,
            .tracking_method = std::move(*tracking),
            .enabled_source_types = rq.enabled_source_types,
            .helm_options = rq.helm_options,
            .project_source_repos = proj->spec.source_repos,
            .project_name = proj->metadata.name,
            .annotation_manifest_generate_paths =
                app.GetAnnotation(std::string(v1alpha1::kAnnotationKeyManifestGeneratePaths)),
        };
        // Opened only after every lookup has succeeded, so a failing one leaves no stream half
        // used.
        auto stream = client.ClientStream(ctx, repoapi::kGenerateManifestWithFiles);
        if (!stream) return errors::Fail(gofmt::Errorf("error opening stream: %w", stream.error()));
        auto sent = manifeststream::SendRepoStream(
            [&](const repoapi::ManifestRequestWithFiles& m) { return stream->Send(m); }, receive,
            request, query->checksum);
        // Closing the sending side would tell the repository server that the archive is complete,
        // so a relay that broke off cancels the call instead.
        if (!sent) {
          stream->Cancel();
          return errors::Fail(gofmt::Errorf("error sending repo stream: %w", sent.error()));
        }
        // Marks the end of the upload and then waits for the one response, so it must come after
        // the last Send.
        auto response = stream->CloseAndRecv();
        if (!response) {
          return errors::Fail(gofmt::Errorf("error generating manifests: %w", response.error()));
        }
        answer = std::move(*response);
        return {};
      });
  if (!st) return errors::Fail(st.error());
  if (auto masked =
          HideManifestSecrets(answer.manifests, o_.settings_mgr->GetSensitiveAnnotations());
      !masked) {
    return errors::Fail(masked.error());
  }
  return answer;
}

// Both handlers capture this, so the server has to outlive the registry's use of them.
void Server::RegisterManifests(grpc::Registry& registry) {
  registry.Unary(appsvc::kGetManifests,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationManifestQuery& q) {
                   return GetManifests(call.context(), q);
                 });
  registry.ClientStream(
      appsvc::kGetManifestsWithFiles,
      [this](grpc::ServerCall& call,
             grpc::ServerReader<appsvc::ApplicationManifestQueryWithFilesWrapper>& in) {
        return GetManifestsWithFiles(call, in);
      });
}

}  // namespace vuvedu::server::application
