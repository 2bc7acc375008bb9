// The loopback server of SyncDiffTest: manifests, managed resources and diffs.
#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"

namespace vuvedu::commands {

using nlohmann::json;

// Called by SetUp before the server starts. The answers come from the maps the test filled, keyed
// by application name, and the requests for manifests and server-side diffs are recorded for
// checking.
void SyncDiffTest::RegisterDiffHandlers() {
  auto& r = harness_.registry();
  r.Unary(
      appsvc::kGetManifests,
      [this](grpc::ServerCall&, const appsvc::ApplicationManifestQuery& q)
          -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
        std::lock_guard lock(mu_);
        manifest_queries_.push_back(q);
        // Indexing the map adds an empty entry for an unknown name, so an application without
        // manifests gets an empty list and not an error.
        return ::vuvedu::reposerver::apiclient::ManifestResponse{.manifests = manifests_[q.name]};
      });
  r.ClientStream(
      appsvc::kGetManifestsWithFiles,
      [this](grpc::ServerCall&,
             grpc::ServerReader<appsvc::ApplicationManifestQueryWithFilesWrapper>& reader)
          -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
        std::lock_guard lock(mu_);
        for (;;) {
          auto msg = reader.Recv();
          // Recv has two layers: an error means the stream failed and ends the call, while an
          // empty value means the client has finished sending. Three messages thus give three
          // entries in `uploads_` and a fourth, empty read that leaves the loop.
          if (!msg) return std::unexpected(msg.error());
          if (!*msg) break;
          uploads_.push_back(**msg);
        }
        // The reply is looked up under the fixed key "uploaded", whatever application the stream
        // names, which keeps it apart from the manifests of the plain query.
        return ::vuvedu::reposerver::apiclient::ManifestResponse{.manifests =
                                                                     manifests_["uploaded"]};
      });
  r.Unary(
      appsvc::kManagedResources,
      [this](grpc::ServerCall&,
             const appsvc::ResourcesQuery& q) -> errors::Result<appsvc::ManagedResourcesResponse> {
        std::lock_guard lock(mu_);
        return managed_[q.application_name];
      });
  r.Unary(appsvc::kServerSideDiff,
          [this](grpc::ServerCall&, const appsvc::ApplicationServerSideDiffQuery& q)
              -> errors::Result<appsvc::ApplicationServerSideDiffResponse> {
            std::lock_guard lock(mu_);
            ++server_side_diffs_;
            server_side_queries_.push_back(q);
            appsvc::ApplicationServerSideDiffResponse resp;
            // Live resources and target manifests are paired by position, so the request must
            // carry at least as many manifests as live resources.
            for (size_t i = 0; i < q.live_resources.size(); ++i) {
              v1alpha1::ResourceDiff d = q.live_resources[i];
              d.target_state = q.target_manifests[i];
              // Compares text, not JSON: the same object with other spacing or key order counts as
              // modified.
              d.modified = d.live_state != d.target_state;
              resp.items.push_back(d);
            }
            return resp;
          });
  r.ServerStream(appsvc::kWatch,
                 [](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
                    grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>&) -> errors::Status {
                   // Sends no event and holds the stream until the call ends, so a command that
                   // watches sees no change from it.
                   call.context().Wait();
                   return {};
                 });
  r.Unary(appsvc::kResourceTree,
          [](grpc::ServerCall&, const appsvc::ResourcesQuery&)
              -> errors::Result<v1alpha1::ApplicationTree> { return v1alpha1::ApplicationTree{}; });
}

}  // namespace vuvedu::commands
