// The world of this folder's tests: a fake cluster set up as a control plane that is also the
// destination (registered as cluster "dest"), a repository server rendering from a folder of
// the test's own, and the test controller harness over them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/codec/codec.h"
#include "test/appcontroller/appcontroller.h"
#include "test/appcontroller/repo_server.h"
#include "test/controlplane/controlplane.h"
#include "test/env/eventually.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/server.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::controller::testing {

using nlohmann::json;

inline constexpr char kRepoURL[] = "https://git.example.com/apps.git";

class Env {
 public:
  Env() {
    log::SetLevel(log::Level::kWarn);
    EXPECT_TRUE(repo.Start());
    harness = std::make_unique<testappcontroller::AppController>(testappcontroller::Options{
        .kube = &cp.kube(), .ns = cp.ns(), .repo_server = repo.Address()});
    auto st = harness->Start();
    EXPECT_TRUE(st) << st.error().message();
    st = harness->RegisterCluster(cp.kube().URL(), "dest");
    EXPECT_TRUE(st) << st.error().message();
  }

  // Stores an application of the folder `path` deploying to namespace `dest_ns` of the fake;
  // `spec` is merged into its desired state.
  json AddApp(const std::string& name, const std::string& path, const std::string& dest_ns,
              json spec = json::object(), const std::string& app_ns = "") {
    json app = {{"apiVersion", "dovivudu.re/v1alpha1"},
                {"kind", "Application"},
                {"metadata", {{"name", name}, {"namespace", app_ns.empty() ? cp.ns() : app_ns}}},
                {"spec",
                 {{"project", "default"},
                  {"source", {{"repoURL", kRepoURL}, {"path", path}, {"targetRevision", "main"}}},
                  {"destination", {{"server", cp.kube().URL()}, {"namespace", dest_ns}}}}}};
    app["spec"].merge_patch(spec);
    return cp.api().Create(app);
  }

  application::v1alpha1::Application App(const std::string& name, const std::string& app_ns = "") {
    json obj = cp.api().Get("dovivudu.re/v1alpha1", "Application",
                            app_ns.empty() ? cp.ns() : app_ns, name);
    auto app = codec::FromJSONValue<application::v1alpha1::Application>(obj);
    EXPECT_TRUE(app) << app.error().message();
    return app ? *app : application::v1alpha1::Application{};
  }

  application::v1alpha1::AppProject Project(const std::string& name = "default") {
    auto p = codec::FromJSONValue<application::v1alpha1::AppProject>(
        cp.api().Get("dovivudu.re/v1alpha1", "AppProject", cp.ns(), name));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : application::v1alpha1::AppProject{};
  }

  // Writes `data` into the settings config map and waits until the settings show it.
  void SetSettings(const std::map<std::string, std::string>& data) {
    json cm = cp.api().Get("v1", "ConfigMap", cp.ns(), "vuvedu-cm");
    for (const auto& [k, v] : data) cm["data"][k] = v;
    cp.api().Update(cm);
    EXPECT_TRUE(testenv::Eventually([&] {
      auto seen = harness->settings().GetConfigMapByName("vuvedu-cm");
      if (!seen) return false;
      for (const auto& [k, v] : data) {
        auto it = seen->data.find(k);
        if (it == seen->data.end() || it->second != v) return false;
      }
      return true;
    }));
  }

  testenv::ScopedEnv no_wave_delay{"VUVEDU_SYNC_WAVE_DELAY", "0"};
  testenv::TempDir dir;
  testcp::ControlPlane cp;
  testappcontroller::FolderRepoServer repo{dir.Path("repo")};
  std::unique_ptr<testappcontroller::AppController> harness;
};

}  // namespace vuvedu::controller::testing
