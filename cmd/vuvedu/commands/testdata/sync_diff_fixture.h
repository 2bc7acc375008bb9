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

#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"
#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/settings/settings.h"

namespace vuvedu::commands {

namespace settingssvc = ::vuvedu::apiclient::settings;

// A namespaced object of namespace "web" with `labels`.
nlohmann::json Object(const std::string& api_version, const std::string& kind,
                      const std::string& name, nlohmann::json labels = nlohmann::json::object());
// The guestbook Deployment as it lives in the cluster, and as the repository holds it.
nlohmann::json LiveDeployment();
nlohmann::json RepoDeployment();

class SyncDiffTest : public AppServerTest {
 protected:
  void SetUp() override;
  // The handlers of manifests, managed resources and diffs (sync_diff_fixture_diff.cc).
  void RegisterDiffHandlers();
  // A managed resource, named as `live`, whose live state is `live` and whose target is
  // `target`.
  static v1alpha1::ResourceDiff Managed(const json& live, const json& target);

  settingssvc::Settings settings_{.url = "https://cd.example.com"};
  std::vector<v1alpha1::Application> list_;
  std::vector<appsvc::ApplicationSyncRequest> syncs_;
  std::map<std::string, std::vector<std::string>> manifests_;
  std::map<std::string, appsvc::ManagedResourcesResponse> managed_;
  int server_side_diffs_ = 0;
  std::vector<appsvc::ApplicationServerSideDiffQuery> server_side_queries_;
  std::vector<appsvc::ApplicationManifestQuery> manifest_queries_;
  std::vector<appsvc::ApplicationManifestQueryWithFilesWrapper> uploads_;
  // The destination cluster the cluster service answers with, and the queries it got.
  v1alpha1::Cluster cluster_;
  std::vector<::vuvedu::apiclient::cluster::ClusterQuery> cluster_queries_;
};

}  // namespace vuvedu::commands
