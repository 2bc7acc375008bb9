/*
 * Serves what the sync and diff commands read before they act: settings, cluster, project and
 * application. It also records sync requests and builds the sample objects and managed resources
 * the tests compare. SetUp first lets the base load `app_`, then registers its own handlers and
 * the diff ones, and starts the server last. Tests fill the fields and the handlers answer from
 * them under `mu_`.
 */
#include "cmd/vuvedu/commands/testdata/sync_diff_fixture.h"

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/project/project.h"

namespace vuvedu::commands {

namespace projsvc = ::vuvedu::apiclient::project;
using nlohmann::json;

json Object(const std::string& api_version, const std::string& kind, const std::string& name,
            json labels) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "web"}, {"labels", labels}}}};
}

json LiveDeployment() {
  // The application lives outside the controller's namespace, so its instance name carries it.
  return Object("apps/v1", "Deployment", "guestbook-ui",
                {{"app.kubernetes.io/instance", "vorn_guestbook"}});
}
json RepoDeployment() {
  // Starts from the live object, so the two differ only in the namespace and labels removed here.
  json out = LiveDeployment();
  out["metadata"].erase("namespace");
  out["metadata"].erase("labels");
  return out;
}

void SyncDiffTest::SetUp() {
  AppServerTest::SetUp();
  // A fatal assertion in the base returns only from the base's function. Without this check the
  // server would start with no application loaded.
  if (HasFatalFailure()) return;
  auto& r = harness_.registry();
  r.Unary(settingssvc::kGet,
          [this](grpc::ServerCall&,
                 const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
            std::lock_guard lock(mu_);
            return settings_;
          });
  r.Unary(::vuvedu::apiclient::cluster::kGet,
          [this](grpc::ServerCall&, const ::vuvedu::apiclient::cluster::ClusterQuery& q)
              -> errors::Result<v1alpha1::Cluster> {
            std::lock_guard lock(mu_);
            cluster_queries_.push_back(q);
            return cluster_;
          });
  r.Unary(projsvc::kGetDetailedProject,
          [](grpc::ServerCall&,
             const projsvc::ProjectQuery& q) -> errors::Result<projsvc::DetailedProjectsResponse> {
            projsvc::DetailedProjectsResponse resp;
            // The project is optional in the response and has to be created before its name can be
            // set. Any name is found, and the project carries nothing else.
            resp.project.emplace().metadata.name = q.name;
            return resp;
          });
  r.Unary(projsvc::kGet,
          [](grpc::ServerCall&,
             const projsvc::ProjectQuery& q) -> errors::Result<v1alpha1::AppProject> {
            v1alpha1::AppProject p;
            // An empty name is answered as "default", so a caller still gets a named project.
            p.metadata.name = q.name.empty() ? "default" : q.name;
            return p;
          });
  r.Unary(appsvc::kGet,
          [this](grpc::ServerCall&,
                 const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::Application> {
            std::lock_guard lock(mu_);
            // The query is ignored: whatever name is asked for, the answer is `app_`.
            return app_;
          });
  r.Unary(appsvc::kList,
          [this](grpc::ServerCall&,
                 const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::ApplicationList> {
            std::lock_guard lock(mu_);
            v1alpha1::ApplicationList list;
            // The list is independent of `app_`; a test that needs the application listed has to
            // put it in `list_` as well.
            list.items = list_;
            return list;
          });
  r.Unary(appsvc::kSync,
          [this](grpc::ServerCall&,
                 const appsvc::ApplicationSyncRequest& q) -> errors::Result<v1alpha1::Application> {
            std::lock_guard lock(mu_);
            // Nothing is synced: the request is kept and `app_` comes back unchanged, so a state a
            // command waits for must already be in `app_`.
            syncs_.push_back(q);
            return app_;
          });
  RegisterDiffHandlers();
  ASSERT_TRUE(harness_.Start());
}

v1alpha1::ResourceDiff SyncDiffTest::Managed(const json& live, const json& target) {
  v1alpha1::ResourceDiff d;
  // The identity comes from the live object alone, so a target without a namespace still matches.
  // LiveDeployment with RepoDeployment gives group "apps", kind "Deployment", namespace "web" and
  // name "guestbook-ui". The live object must therefore not be null.
  auto key = engine::kube::GetResourceKey(live);
  d.group = key.group;
  d.kind = key.kind;
  d.namespace_ = key.namespace_;
  d.name = key.name;
  d.live_state = live.dump();
  d.normalized_live_state = live.dump();
  d.target_state = target.dump();
  return d;
}

}  // namespace vuvedu::commands
