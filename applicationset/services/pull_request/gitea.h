// The open pull requests of one Gitea repository, for the pull request generator: one request,
// the server's first page, with the label filter applied here.
//
//   auto service = pull_request::NewGiteaService(token, "https://gitea.example.com", "team",
//                                                "app", /*insecure=*/false, {"preview"});
//
// An empty token is replaced by the environment's GITEA_TOKEN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applicationset/services/pull_request/types.h"
#include "platform/scm/gitea.h"

namespace vuvedu::applicationset::services::pull_request {

class GiteaService final : public PullRequestService {
 public:
  GiteaService(std::unique_ptr<platform::scm::GiteaClient> client, std::string owner,
               std::string repo, std::vector<std::string> labels);
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  std::unique_ptr<platform::scm::GiteaClient> client_;
  std::string owner_;
  std::string repo_;
  std::vector<std::string> labels_;
};

errors::Result<std::unique_ptr<GiteaService>> NewGiteaService(
    std::string token, const std::string& url, const std::string& owner, const std::string& repo,
    bool insecure, const std::vector<std::string>& labels);

}  // namespace vuvedu::applicationset::services::pull_request
