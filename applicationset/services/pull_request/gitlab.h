// The merge requests of one GitLab project, for the pull request generator. The label and
// state filters are GitLab's: they travel with the request.
//
//   auto service = pull_request::NewGitLabService(token, "https://gitlab.example.com",
//                                                 "group/sub/project", {"preview"}, "opened",
//                                                 root_ca_path, /*insecure=*/false, ca);
//   auto prs = (*service)->List(ctx);
//
// An empty token is replaced by the environment's GITLAB_TOKEN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applicationset/services/pull_request/types.h"
#include "platform/scm/gitlab.h"

namespace vuvedu::applicationset::services::pull_request {

class GitLabService final : public PullRequestService {
 public:
  GitLabService(std::unique_ptr<platform::scm::GitLabClient> client, std::string project,
                std::vector<std::string> labels, std::string pull_request_state);
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  std::unique_ptr<platform::scm::GitLabClient> client_;
  std::string project_;
  std::vector<std::string> labels_;
  std::string pull_request_state_;
};

// Error: "error creating Gitlab client: %w".
errors::Result<std::unique_ptr<GitLabService>> NewGitLabService(
    std::string token, const std::string& url, const std::string& project,
    const std::vector<std::string>& labels, const std::string& pull_request_state,
    const std::string& scm_root_ca_path, bool insecure, const std::string& ca_data);

}  // namespace vuvedu::applicationset::services::pull_request
