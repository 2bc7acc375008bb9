/*
 * Fetches the open pull requests of one Gitea repository and keeps those that carry the wanted
 * labels. The factory builds the client and passes its error on unchanged; listing makes a single
 * client call, filters the answer and moves the survivors into the result.
 */
#include "applicationset/services/pull_request/gitea.h"

#include "applicationset/services/pull_request/labels.h"
#include "applicationset/services/scm_provider/gitea.h"

namespace vuvedu::applicationset::services::pull_request {

namespace scm = ::vuvedu::platform::scm;

GiteaService::GiteaService(std::unique_ptr<scm::GiteaClient> client, std::string owner,
                           std::string repo, std::vector<std::string> labels)
    : client_(std::move(client)),
      owner_(std::move(owner)),
      repo_(std::move(repo)),
      labels_(std::move(labels)) {}

errors::Result<std::unique_ptr<GiteaService>> NewGiteaService(
    std::string token, const std::string& url, const std::string& owner, const std::string& repo,
    bool insecure, const std::vector<std::string>& labels) {
  auto client = scm_provider::NewGiteaClient(std::move(token), url, insecure);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GiteaService>(std::move(*client), owner, repo, labels);
}

errors::Result<std::vector<PullRequest>> GiteaService::List(const context::Context& ctx) {
  auto prs = client_->ListRepoPullRequests(ctx, owner_, repo_, "open");
  if (!prs) {
    // Only the not-found error is converted; others go back without added context.
    if (scm::IsNotFound(prs.error())) return errors::Fail(NewRepositoryNotFoundError(prs.error()));
    return std::unexpected(prs.error());
  }
  std::vector<PullRequest> out;
  for (auto& p : *prs) {
    // The filter runs on what the server returned, so the result can be shorter than the page
    // while matches further on stay unseen. It must come before the moves below, which empty
    // `p.labels`.
    if (!ContainsLabels(labels_, p.labels)) continue;
    out.push_back({.number = p.number,
                   .title = std::move(p.title),
                   .branch = std::move(p.head_ref),
                   .target_branch = std::move(p.base_ref),
                   .head_sha = std::move(p.head_sha),
                   .labels = std::move(p.labels),
                   .author = std::move(p.user_login)});
  }
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
