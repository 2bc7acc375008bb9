// The GitHub pull request service: the pull requests of one repository on the public service or
// on a GitHub Enterprise Server, by token or as an installation of a GitHub App.
//
//   auto service = pull_request::NewGithubService(token, /*url=*/"", "acme", "api", {"preview"});
//   auto prs = (*service)->List(ctx);   // only those labelled "preview"
//
// An empty token is replaced by GITHUB_TOKEN (empty too: anonymous). Pull requests come 100 a
// page in GitHub's default state (open); a repository GitHub answers 404 for gives a
// RepositoryNotFoundError.
#pragma once

#include <string>
#include <vector>

#include "applicationset/services/pull_request/types.h"
#include "platform/github/github.h"
#include "util/github_app/github_app.h"
#include "util/http/http.h"

namespace vuvedu::applicationset::services::pull_request {

class GithubService final : public PullRequestService {
 public:
  GithubService(platform::github::Client client, std::string owner, std::string repo,
                std::vector<std::string> labels)
      : client_(std::move(client)),
        owner_(std::move(owner)),
        repo_(std::move(repo)),
        labels_(std::move(labels)) {}

  // Each pull request that carries every label of `labels` (all when empty). Errors:
  // NewRepositoryNotFoundError for a 404; "error listing pull requests for %s/%s: %w".
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  platform::github::Client client_;
  std::string owner_;
  std::string repo_;
  std::vector<std::string> labels_;
};

// Errors: the enterprise client's, unchanged.
errors::Result<std::unique_ptr<GithubService>> NewGithubService(
    std::string token, const std::string& url, const std::string& owner, const std::string& repo,
    std::vector<std::string> labels, http::RoundTripperPtr http_client = nullptr);

// Errors: internal/github_app's Client's, unchanged.
errors::Result<std::unique_ptr<GithubService>> NewGithubAppService(
    const context::Context& ctx, const github_app::Authentication& auth, const std::string& url,
    const std::string& owner, const std::string& repo, std::vector<std::string> labels,
    http::RoundTripperPtr http_client = nullptr);

}  // namespace vuvedu::applicationset::services::pull_request
