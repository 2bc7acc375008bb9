/*
 * Lists the pull requests of one Azure DevOps repository. The constructor function ties the
 * organisation's URL, the token and the transport into a client factory. List gets a client from
 * it on each call, fetches the pull requests of the whole project and narrows them down to the
 * repository and labels itself.
 */
#include "applicationset/services/pull_request/azure_devops.h"

#include "applicationset/services/pull_request/labels.h"

namespace vuvedu::applicationset::services::pull_request {

namespace scm = ::vuvedu::platform::scm;

AzureDevOpsService::AzureDevOpsService(
    std::unique_ptr<scm_provider::AzureDevOpsClientFactory> factory, std::string project,
    std::string repo, std::vector<std::string> labels)
    : factory_(std::move(factory)),
      project_(std::move(project)),
      repo_(std::move(repo)),
      labels_(std::move(labels)) {}

std::unique_ptr<AzureDevOpsService> NewAzureDevOpsService(
    const std::string& token, const std::string& url, const std::string& organization,
    const std::string& project, const std::string& repo, const std::vector<std::string>& labels,
    http::RoundTripperPtr transport) {
  auto factory = std::make_unique<scm_provider::devopsFactoryImpl>(
      scm::AzureDevOpsConnection(scm_provider::AzureDevOpsOrganizationURL(url, organization), token,
                                 std::move(transport)),
      "pull request generator");
  return std::make_unique<AzureDevOpsService>(std::move(factory), project, repo, labels);
}

errors::Result<std::vector<PullRequest>> AzureDevOpsService::List(const context::Context& ctx) {
  auto client = factory_->GetClient(ctx);
  if (!client) {
    return errors::Fail(errors::Wrap(client.error(), "failed to get Azure DevOps client"));
  }
  auto prs = (*client)->GetPullRequestsByProject(ctx, project_);
  if (!prs) {
    // A missing project is recognised by the message text alone and gets its own error; with any
    // other wording the general error below is returned.
    if (prs.error().message().find("The following project does not exist") != std::string::npos) {
      return errors::Fail(NewRepositoryNotFoundError(prs.error()));
    }
    return errors::Fail(errors::Wrap(prs.error(), "failed to get pull requests by project"));
  }
  std::vector<PullRequest> out;
  for (auto& p : *prs) {
    // These fields are optional and are dereferenced below. A pull request lacking one of them is
    // left out without an error.
    if (!p.repository_name || !p.repository_id || !p.source_ref_name || !p.target_ref_name ||
        !p.last_merge_source_commit_id) {
      continue;
    }
    // The repository name has to match exactly, including case.
    if (!ContainsLabels(labels_, p.labels) || *p.repository_name != repo_) continue;
    std::string author = p.created_by_unique_name;
    // Cuts at the first "@": "ab@cd" becomes "ab", and a name without one stays whole.
    if (auto at = author.find('@'); at != std::string::npos) author.resize(at);
    // Title and labels are moved out of `p`, so the label check has to come before this.
    out.push_back({.number = p.pull_request_id,
                   .title = std::move(p.title),
                   .branch = scm_provider::TrimHeadsRef(*p.source_ref_name),
                   .target_branch = scm_provider::TrimHeadsRef(*p.target_ref_name),
                   .head_sha = *p.last_merge_source_commit_id,
                   .labels = std::move(p.labels),
                   .author = std::move(author)});
  }
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
