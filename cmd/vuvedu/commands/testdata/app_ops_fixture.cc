/*
 * Builds sample resources and answers calls for an application's state, managed resources, tree,
 * manifests and rollback. The handlers read app_, managed_, tree_ and live_ under mu_ at the time
 * of each call, so a change made by the test shows in the next answer. Rollback, tree and manifest
 * requests are also recorded for later checks. SetUp adds the write handlers last and then starts
 * the harness.
 */
#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/settings/settings.h"

namespace vuvedu::commands {

namespace settingssvc = ::vuvedu::apiclient::settings;
using nlohmann::json;

json Obj(const std::string& api_version, const std::string& kind, const std::string& name) {
  // The JSON library turns a list of pairs that each start with a string into an object, so these
  // braces give objects and not arrays.
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "web"}}}};
}

// The key fields come from id, because either state may be absent. Without a live object
// live_state is the JSON text "null" and not an empty string, and target_state works the same way.
v1alpha1::ResourceDiff Managed(const std::optional<json>& live, const std::optional<json>& target,
                               const json& id) {
  v1alpha1::ResourceDiff d;
  auto key = engine::kube::GetResourceKey(id);
  d.group = key.group;
  d.kind = key.kind;
  d.namespace_ = key.namespace_;
  d.name = key.name;
  d.live_state = live ? live->dump() : "null";
  // No normalisation is imitated: both live fields hold the same text.
  d.normalized_live_state = d.live_state;
  d.target_state = target ? target->dump() : "null";
  return d;
}

void AppOpsTest::SetUp() {
  AppServerTest::SetUp();
  if (HasFatalFailure()) return;
  auto& r = harness_.registry();
  r.Unary(settingssvc::kGet,
          [](grpc::ServerCall&,
             const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
            return settingssvc::Settings{.url = "https://cd.example.com"};
          });
  r.Unary(appsvc::kGet,
          [this](grpc::ServerCall&,
                 const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::Application> {
            std::lock_guard lock(mu_);
            return app_;
          });
  r.Unary(
      appsvc::kRollback,
      [this](grpc::ServerCall&,
             const appsvc::ApplicationRollbackRequest& q) -> errors::Result<v1alpha1::Application> {
        std::lock_guard lock(mu_);
        // The rollback is only recorded; app_ stays as it is, so a test that needs a changed
        // application has to set it.
        rollbacks_.push_back(q);
        return app_;
      });
  r.ServerStream(appsvc::kWatch,
                 [this](grpc::ServerCall& call, const appsvc::ApplicationQuery&,
                        grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& w) -> errors::Status {
                   v1alpha1::ApplicationWatchEvent event;
                   {
                     std::lock_guard lock(mu_);
                     // Each watch gets one event with the application as it is at that moment. The
                     // handler then waits on the call's context, since returning would close the
                     // stream.
                     event = {.type = "MODIFIED", .application = app_};
                   }
                   (void)w.Send(event);
                   call.context().Wait();
                   return {};
                 });
  r.Unary(
      appsvc::kManagedResources,
      [this](grpc::ServerCall&,
             const appsvc::ResourcesQuery&) -> errors::Result<appsvc::ManagedResourcesResponse> {
        std::lock_guard lock(mu_);
        return managed_;
      });
  r.Unary(appsvc::kResourceTree,
          [this](grpc::ServerCall&,
                 const appsvc::ResourcesQuery& q) -> errors::Result<v1alpha1::ApplicationTree> {
            std::lock_guard lock(mu_);
            tree_queries_.push_back(q);
            return tree_;
          });
  r.Unary(appsvc::kGetManifests,
          [this](grpc::ServerCall&, const appsvc::ApplicationManifestQuery& q)
              -> errors::Result<::vuvedu::reposerver::apiclient::ManifestResponse> {
            std::lock_guard lock(mu_);
            manifest_queries_.push_back(q);
            // The answer is one fixed ConfigMap whatever revision is asked for, so its name marks
            // output that came from this call.
            return ::vuvedu::reposerver::apiclient::ManifestResponse{
                .manifests = {Obj("v1", "ConfigMap", "at-revision").dump()}};
          });
  r.Unary(appsvc::kGetResource,
          [this](grpc::ServerCall&, const appsvc::ApplicationResourceRequest& q)
              -> errors::Result<appsvc::ApplicationResourceResponse> {
            std::lock_guard lock(mu_);
            // Objects are looked up by name alone, so two kinds with the same name share an entry.
            return appsvc::ApplicationResourceResponse{.manifest = live_[q.resource_name].dump()};
          });
  RegisterWriteHandlers();
  ASSERT_TRUE(harness_.Start());
}

}  // namespace vuvedu::commands
