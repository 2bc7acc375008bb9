// RevisionMetadata, RevisionChartDetails and GetOCIMetadata: the repository server describes a
// revision of one of the application's sources, current or recorded in its history.
#include "server/application/internal.h"
#include "util/db/db.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::server::application {

namespace repoapi = ::vuvedu::reposerver::apiclient;

namespace {

// The sources recorded by the history entry `id`.
errors::Result<v1alpha1::ApplicationSources> GetSourcesByVersionId(const v1alpha1::Application& app,
                                                                   int32_t id) {
  // Both lookup failures below carry the requested ID in their text, but an application with no
  // history at all gets its own message, so the two situations can be told apart.
  const auto& history = app.status.history;
  if (history.empty()) {
    return errors::Fail(errors::Error(
        gofmt::Sprintf("version ID %d not found because the app has no history", id)));
  }
  // IDs are matched by value, not by position in the list; if two entries shared an ID, the first
  // one would win.
  auto entry = std::find_if(history.begin(), history.end(),
                            [id](const v1alpha1::RevisionHistory& h) { return h.id == id; });
  if (entry == history.end()) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("revision history not found for version ID %d", id)));
  }
  // An entry may record a list of sources or a single one, and the list takes precedence. The
  // single source is wrapped in a one-element list, so the result is never empty and index 0
  // always exists for a recorded version.
  if (!entry->sources.empty()) return entry->sources;
  return v1alpha1::ApplicationSources{entry->source};
}

// Opens a repository-server client, runs `call` with it and closes it.
template <typename Answer>
errors::Result<Answer> WithRepoServer(
    reposerver::apiclient::Clientset* clientset,
    const std::function<errors::Result<Answer>(repoapi::RepoServerServiceClient&)>& call) {
  // A server configured without a repository server fails here with the same prefix as a failed
  // connection, instead of dereferencing a null pointer.
  if (clientset == nullptr) {
    return errors::Fail(gofmt::Errorf("error creating repo server client: %w",
                                      errors::Error("no repository server is configured")));
  }
  auto opened = clientset->NewRepoServerClient();
  if (!opened) {
    return errors::Fail(gofmt::Errorf("error creating repo server client: %w", opened.error()));
  }
  // These names refer into `opened`, which therefore has to stay alive until the close below.
  auto& [closer, client] = *opened;
  // The answer is held rather than returned at once, so that the connection is closed after a
  // failed call as well as after a successful one.
  auto answer = call(client);
  io::Close(*closer);
  return answer;
}

}  // namespace

// Selection takes two steps: the version ID chooses the list of sources (a history entry, or the
// current spec when absent), then the index chooses one from that list. With version 7 recording
// two sources, index 1 yields the second of them, whatever the spec holds now.
errors::Result<v1alpha1::ApplicationSource> GetAppSourceBySourceIndexAndVersionId(
    const v1alpha1::Application& app, std::optional<int32_t> source_index,
    std::optional<int32_t> version_id) {
  v1alpha1::ApplicationSources sources;
  if (version_id) {
    auto recorded = GetSourcesByVersionId(app, *version_id);
    if (!recorded) {
      return errors::Fail(
          gofmt::Errorf("error getting source by version ID: %w", recorded.error()));
    }
    sources = std::move(*recorded);
  } else {
    sources = app.spec.GetSources();
  }
  // An omitted index means the first source, so callers of single-source applications need not
  // send one.
  const int32_t index = source_index.value_or(0);
  // An index the application does not have is the caller's mistake.
  auto invalid = [](std::string message) {
    return errors::Fail(errors::Error(errors::Code::kInvalidArgument, std::move(message)));
  };
  // The sign is tested before the cast to `size_t` below, where -1 would turn into a huge number
  // and be reported as not found instead of not valid.
  if (index < 0) return invalid(gofmt::Sprintf("source index %d is not valid", index));
  // Tested ahead of the range check, which would otherwise reject index 0 with a message about 0
  // sources. This error doesn't carry the invalid-argument code, since no index could have
  // succeeded.
  if (sources.empty()) return errors::Fail("the application has no sources");
  // Valid indexes run from 0 to size - 1: with three sources, 2 is accepted and 3 is refused. The
  // single-source case differs only in its wording.
  if (static_cast<size_t>(index) >= sources.size()) {
    if (sources.size() == 1) {
      return invalid(
          gofmt::Sprintf("source index %d not found because there is only 1 source", index));
    }
    return invalid(gofmt::Sprintf("source index %d not found because there are only %d sources",
                                  index, static_cast<int>(sources.size())));
  }
  return sources[index];
}

namespace {

// The three methods below share this wrapping, so a selection failure reads the same from each of
// them, with the cause's own text after the prefix.
errors::Error SourceSelectionError(const errors::Error& cause) {
  return gofmt::Errorf("error getting app source by source index and version ID: %w", cause);
}

}  // namespace

// Permission is enforced first, then the source is selected, its repository looked up and the
// repository server asked; the first failure ends the request. Access errors are returned as they
// are, while later local failures gain a prefix naming the step.
errors::Result<v1alpha1::RevisionMetadata> Server::RevisionMetadata(
    const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const {
  auto got =
      GetApplicationEnforceRBACClient(ctx, kActionGet, q.project, q.app_namespace, q.name, "");
  if (!got) return errors::Fail(got.error());
  const auto& [app, project] = *got;
  auto source = GetAppSourceBySourceIndexAndVersionId(app, q.source_index, q.version_id);
  if (!source) return errors::Fail(SourceSelectionError(source.error()));
  // The lookup is made with the name of the project object that came back with the application,
  // alongside the URL of the selected source.
  auto repo = o_.db->GetRepository(ctx, source->repo_url, project.metadata.name);
  if (!repo)
    return errors::Fail(gofmt::Errorf("error getting repository by URL: %w", repo.error()));
  // The callback captures locals by reference and moves the repository out. Both rely on
  // `WithRepoServer` running it at most once and before it returns.
  return WithRepoServer<v1alpha1::RevisionMetadata>(
      o_.repo_clientset.get(), [&](repoapi::RepoServerServiceClient& client) {
        // A signature check is requested as soon as the project lists at least one key; a project
        // with no keys gets the metadata without one. The revision is the one in the query, not
        // the target revision of the source.
        return client.Call(ctx, repoapi::kGetRevisionMetadata,
                           repoapi::RepoServerRevisionMetadataRequest{
                               .repo = std::move(*repo),
                               .revision = q.revision,
                               .check_signature = !project.spec.signature_keys.empty()});
      });
}

// Follows the same steps as `RevisionMetadata`, but loads the application through the informer
// variant of the access check and accepts only sources that name a chart.
errors::Result<v1alpha1::ChartDetails> Server::RevisionChartDetails(
    const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const {
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace, q.name);
  if (!got) return errors::Fail(got.error());
  const v1alpha1::Application& app = got->first;
  auto source = GetAppSourceBySourceIndexAndVersionId(app, q.source_index, q.version_id);
  if (!source) return errors::Fail(SourceSelectionError(source.error()));
  // Refused before the repository lookup and before any client is opened, so a source without a
  // chart costs no remote call.
  if (source->chart.empty()) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("no chart found for application: %v", q.name)));
  }
  // The project as the application itself names it (the lookup treats an empty one as no project).
  auto repo = o_.db->GetRepository(ctx, source->repo_url, app.spec.project);
  if (!repo)
    return errors::Fail(gofmt::Errorf("error getting repository by URL: %w", repo.error()));
  return WithRepoServer<v1alpha1::ChartDetails>(
      o_.repo_clientset.get(), [&](repoapi::RepoServerServiceClient& client) {
        return client.Call(
            ctx, repoapi::kGetRevisionChartDetails,
            repoapi::RepoServerRevisionChartDetailsRequest{
                .repo = std::move(*repo), .name = source->chart, .revision = q.revision});
      });
}

// Unlike `RevisionChartDetails`, this has no chart requirement, so an empty name may be sent. It
// reuses the chart request type, and looks the repository up by the name of the loaded project.
errors::Result<v1alpha1::OCIMetadata> Server::GetOCIMetadata(
    const context::Context& ctx, const appsvc::RevisionMetadataQuery& q) const {
  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace, q.name);
  if (!got) return errors::Fail(got.error());
  const auto& [app, project] = *got;
  auto source = GetAppSourceBySourceIndexAndVersionId(app, q.source_index, q.version_id);
  if (!source) return errors::Fail(SourceSelectionError(source.error()));
  auto repo = o_.db->GetRepository(ctx, source->repo_url, project.metadata.name);
  if (!repo)
    return errors::Fail(gofmt::Errorf("error getting repository by URL: %w", repo.error()));
  return WithRepoServer<v1alpha1::OCIMetadata>(
      o_.repo_clientset.get(), [&](repoapi::RepoServerServiceClient& client) {
        return client.Call(
            ctx, repoapi::kGetOCIMetadata,
            repoapi::RepoServerRevisionChartDetailsRequest{
                .repo = std::move(*repo), .name = source->chart, .revision = q.revision});
      });
}

// The handlers capture `this`, so the server must outlive any use the registry makes of them. Each
// one passes on the call's own context, which the access checks and remote calls then work with.
void Server::RegisterRevisions(grpc::Registry& registry) {
  registry.Unary(appsvc::kRevisionMetadata,
                 [this](grpc::ServerCall& call, const appsvc::RevisionMetadataQuery& q) {
                   return RevisionMetadata(call.context(), q);
                 });
  registry.Unary(appsvc::kRevisionChartDetails,
                 [this](grpc::ServerCall& call, const appsvc::RevisionMetadataQuery& q) {
                   return RevisionChartDetails(call.context(), q);
                 });
  registry.Unary(appsvc::kGetOCIMetadata,
                 [this](grpc::ServerCall& call, const appsvc::RevisionMetadataQuery& q) {
                   return GetOCIMetadata(call.context(), q);
                 });
}

}  // namespace vuvedu::server::application
