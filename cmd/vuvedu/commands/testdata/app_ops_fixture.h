// A loopback API server for the application command tests (history, rollback, manifests,
// spec editing, live resources, actions and the resource listing): it serves one application
// and keeps the requests it receives, and the program run against it as a child process. The
// fixture's handlers are compiled once, in app_ops_fixture.cc and app_ops_fixture_writes.cc.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vuvedu/commands/testdata/app_server_fixture.h"

namespace vuvedu::commands {

// A namespaced object of namespace "web".
nlohmann::json Obj(const std::string& api_version, const std::string& kind,
                   const std::string& name);
// A managed resource identified by `id`, with its live and target states (null when absent).
v1alpha1::ResourceDiff Managed(const std::optional<nlohmann::json>& live,
                               const std::optional<nlohmann::json>& target,
                               const nlohmann::json& id);

class AppOpsTest : public AppServerTest {
 protected:
  void SetUp() override;
  // The handlers of the requests that change an application (app_ops_fixture_writes.cc).
  void RegisterWriteHandlers();

  appsvc::ManagedResourcesResponse managed_;
  v1alpha1::ApplicationTree tree_;
  std::map<std::string, json> live_;
  bool v2_ = true;
  std::vector<appsvc::ApplicationRollbackRequest> rollbacks_;
  std::vector<appsvc::ResourcesQuery> tree_queries_;
  std::vector<appsvc::ApplicationManifestQuery> manifest_queries_;
  std::vector<appsvc::ApplicationResourcePatchRequest> resource_patches_;
  std::vector<appsvc::ApplicationResourceDeleteRequest> resource_deletes_;
  std::vector<appsvc::ResourceActionRunRequestV2> runs_v2_;
  std::vector<appsvc::ResourceActionRunRequest> runs_v1_;
  std::vector<appsvc::ApplicationUpdateRequest> updates_;
  std::vector<appsvc::ApplicationPatchRequest> patches_;
  // The served application as each patch that applied made it (the served one stays).
  std::vector<v1alpha1::Application> patched_;
  std::vector<appsvc::OperationTerminateRequest> terminates_;
};

}  // namespace vuvedu::commands
