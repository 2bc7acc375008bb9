// The pull requests of one Git repository of an Azure DevOps project, for the pull request
// generator: one request for the project's pull requests (the service's default status and
// page), kept when they belong to the repository and carry every wanted label.
//
//   auto service = pull_request::NewAzureDevOpsService(pat, "", "acme", "project", "app", {});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applicationset/services/pull_request/types.h"
#include "applicationset/services/scm_provider/azure_devops.h"

namespace vuvedu::applicationset::services::pull_request {

class AzureDevOpsService final : public PullRequestService {
 public:
  AzureDevOpsService(std::unique_ptr<scm_provider::AzureDevOpsClientFactory> factory,
                     std::string project, std::string repo, std::vector<std::string> labels);
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  std::unique_ptr<scm_provider::AzureDevOpsClientFactory> factory_;
  std::string project_;
  std::string repo_;
  std::vector<std::string> labels_;
};

// An empty token makes an anonymous connection. `transport`: tests only.
std::unique_ptr<AzureDevOpsService> NewAzureDevOpsService(
    const std::string& token, const std::string& url, const std::string& organization,
    const std::string& project, const std::string& repo, const std::vector<std::string>& labels,
    http::RoundTripperPtr transport = nullptr);

}  // namespace vuvedu::applicationset::services::pull_request
