// A loopback API server for the `app sync` and `app diff` tests: it serves applications, their
// manifests and managed resources, and keeps the sync requests and manifest queries it receives;
// and the program run against it as a child process. The fixture's handlers are compiled once,
// in sync_diff_fixture.cc and sync_diff_fixture_diff.cc.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/testdata/testdata.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/settings/settings.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace settingssvc = ::vuvedu::apiclient::settings;

// A namespaced object of namespace "web" with `labels`.
nlohmann::json Object(const std::string& api_version, const std::string& kind,
                      const std::string& name, nlohmann::json labels = nlohmann::json::object());
// The guestbook Deployment as it lives in the cluster, and as the repository holds it.
nlohmann::json LiveDeployment();
nlohmann::json RepoDeployment();

class SyncDiffTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override;
  // The handlers of manifests, managed resources and diffs (sync_diff_fixture_diff.cc).
  void RegisterDiffHandlers();
  // Serves the guestbook application with `patch` merged into it (a JSON merge patch).
  void ServeApp(const json& patch);
  // Runs the program with `args` against the server.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "");
  // A managed resource, named as `live`, whose live state is `live` and whose target is
  // `target`.
  static v1alpha1::ResourceDiff Managed(const json& live, const json& target);

  grpcharness::Harness harness_;
  std::unique_ptr<e2e::Program> program_;
  std::mutex mu_;
  v1alpha1::Application app_;
  settingssvc::Settings settings_{.url = "https://cd.example.com"};
  std::vector<v1alpha1::Application> list_;
  std::vector<appsvc::ApplicationSyncRequest> syncs_;
  std::map<std::string, std::vector<std::string>> manifests_;
  std::map<std::string, appsvc::ManagedResourcesResponse> managed_;
  int server_side_diffs_ = 0;
  std::vector<appsvc::ApplicationServerSideDiffQuery> server_side_queries_;
  std::vector<appsvc::ApplicationManifestQuery> manifest_queries_;
  std::vector<appsvc::ApplicationManifestQueryWithFilesWrapper> uploads_;
};

}  // namespace vuvedu::commands
