// A template data service for tests: canned answers, every call recorded, and a stalled mode
// that answers only when the call's context ends.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/apis/application/v1alpha1/application.h"
#include "util/notification/service.h"

namespace vuvedu::notification {

class FakeService final : public Service {
 public:
  errors::Result<AppDetail> GetAppDetails(const context::Context& ctx,
                                          const v1alpha1::Application& app) override {
    if (auto st = Wait(ctx); !st) return std::unexpected(st.error());
    std::lock_guard lock(mu);
    details_calls.push_back(app);
    return details;
  }
  errors::Result<nlohmann::json> GetAppProject(const context::Context& ctx, const std::string& name,
                                               const std::string& ns) override {
    if (auto st = Wait(ctx); !st) return std::unexpected(st.error());
    std::lock_guard lock(mu);
    project_calls.push_back({name, ns});
    if (!project) return errors::Fail("cannot get application project not found");
    return *project;
  }
  errors::Result<CommitMetadata> GetCommitMetadata(const context::Context& ctx,
                                                   const std::string& repo_url,
                                                   const std::string& sha,
                                                   const std::string& project_name) override {
    if (auto st = Wait(ctx); !st) return std::unexpected(st.error());
    std::lock_guard lock(mu);
    commit_calls.push_back({repo_url, sha, project_name});
    return commit;
  }

  std::mutex mu;
  bool stall = false;
  AppDetail details{.type = "Helm"};
  CommitMetadata commit;
  std::optional<nlohmann::json> project = nlohmann::json{{"metadata", {{"name", "p"}}}};
  std::vector<v1alpha1::Application> details_calls;
  std::vector<std::vector<std::string>> project_calls;
  std::vector<std::vector<std::string>> commit_calls;

 private:
  errors::Status Wait(const context::Context& ctx) const {
    if (!stall) return {};
    ctx.Wait();
    return std::unexpected(*ctx.Err());
  }
};

}  // namespace vuvedu::notification
