// The harness as a later test uses it: something else records a sync on the application (as
// `app sync` does), the running harness picks it up, and the application ends Synced and
// Healthy.
#include "test/appcontroller/appcontroller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/appcontroller/repo_server.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/server.h"

namespace vuvedu::testappcontroller {
namespace {

using nlohmann::json;

// The test acts only as an outside client: it writes the application and its operation through the
// fake API and reads the outcome back there, without calling Refresh or Sync, so status changes
// come from the thread that Run starts.
TEST(AppControllerTest, RunFollowsOperationsRecordedByOthers) {
  testenv::ScopedEnv no_delay("VUVEDU_SYNC_WAVE_DELAY", "0");
  testenv::TempDir dir;
  dir.Write("repo/web/deploy.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
spec:
  replicas: 1
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - {name: web, image: web:1}
)");
  // The controller keeps a raw pointer to this cluster, so it is declared later and therefore
  // destroyed first.
  testcp::ControlPlane cp;
  FolderRepoServer repo(dir.Path("repo"));
  ASSERT_TRUE(repo.Start());
  AppController controller({.kube = &cp.kube(), .ns = cp.ns(), .repo_server = repo.Address()});
  ASSERT_TRUE(controller.Start());
  ASSERT_TRUE(controller.RegisterCluster(cp.kube().URL(), "dest"));
  cp.api().Create({{"apiVersion", "dovivudu.re/v1alpha1"},
                   {"kind", "Application"},
                   {"metadata", {{"name", "web"}, {"namespace", cp.ns()}}},
                   {"spec",
                    {{"project", "default"},
                     {"source", {{"repoURL", "https://git.example.com/a.git"}, {"path", "web"}}},
                     {"destination", {{"server", cp.kube().URL()}, {"namespace", "shop"}}}}}});
  controller.Run(std::chrono::milliseconds(50));
  auto app = [&] { return cp.api().Get("dovivudu.re/v1alpha1", "Application", cp.ns(), "web"); };
  // Seeing OutOfSync first shows that the loop has compared the application before an operation
  // exists. The object defaults cover reads made before the first status is written.
  ASSERT_TRUE(testenv::Eventually([&] {
    return app()
               .value("status", json::object())
               .value("sync", json::object())
               .value("status", "") == "OutOfSync";
  }));

  json recorded = app();
  recorded["operation"] = {{"sync", {{"revision", "HEAD"}, {"prune", true}}},
                           {"initiatedBy", {{"username", "admin"}}}};
  cp.api().Update(recorded);
  // The conditions must hold in one read, because Sync clears `operation` before its closing
  // refresh; a read in between can show a finished operation beside the old sync status.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        json a = app();
        json status = a.value("status", json::object());
        return !a.contains("operation") &&
               status.value("operationState", json::object()).value("phase", "") == "Succeeded" &&
               status["sync"].value("status", "") == "Synced" &&
               status["health"].value("status", "") == "Healthy";
      },
      std::chrono::seconds(60)))
      << app().dump(2);
  controller.Stop();
  // The manifest names no namespace, so finding the Deployment in "shop" shows that the
  // destination's namespace was applied.
  EXPECT_FALSE(cp.api().Get("apps/v1", "Deployment", "shop", "web").is_null());
}

}  // namespace
}  // namespace vuvedu::testappcontroller
