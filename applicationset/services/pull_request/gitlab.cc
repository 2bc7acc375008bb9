/*
 * Lists a GitLab project's merge requests page by page and maps them to the record shared by the
 * pull request services. NewGitLabService builds the API client first and creates the service only
 * if that succeeds. List sends the label and state filters with each page request and therefore
 * does no filtering of its own.
 */
#include "applicationset/services/pull_request/gitlab.h"

#include "applicationset/services/scm_provider/gitlab.h"

namespace vuvedu::applicationset::services::pull_request {

namespace scm = ::vuvedu::platform::scm;

GitLabService::GitLabService(std::unique_ptr<scm::GitLabClient> client, std::string project,
                             std::vector<std::string> labels, std::string pull_request_state)
    : client_(std::move(client)),
      project_(std::move(project)),
      labels_(std::move(labels)),
      pull_request_state_(std::move(pull_request_state)) {}

errors::Result<std::unique_ptr<GitLabService>> NewGitLabService(
    std::string token, const std::string& url, const std::string& project,
    const std::vector<std::string>& labels, const std::string& pull_request_state,
    const std::string& scm_root_ca_path, bool insecure, const std::string& ca_data) {
  auto client =
      scm_provider::NewGitlabClient(std::move(token), url, insecure, scm_root_ca_path, ca_data);
  if (!client) return errors::Fail(errors::Wrap(client.error(), "error creating Gitlab client"));
  return std::make_unique<GitLabService>(std::move(*client), project, labels, pull_request_state);
}

errors::Result<std::vector<PullRequest>> GitLabService::List(const context::Context& ctx) {
  // Built once and shared by the page requests; only `page` changes between them.
  scm::GitLabMergeRequestListOptions options{
      .labels = labels_, .state = pull_request_state_, .per_page = 100};
  std::vector<PullRequest> out;
  auto st =
      scm::FollowPages("merge requests of " + project_, 1, [&](int page) -> errors::Result<int> {
        options.page = page;
        // ListMergeRequests fills this beside its result, and its next_page tells FollowPages
        // where to go on.
        scm::GitLabPage paging;
        auto mrs = client_->ListMergeRequests(ctx, project_, options, &paging);
        if (!mrs) return std::unexpected(mrs.error());
        for (auto& m : *mrs) {
          // GitLab's iid counts within the project, as in !12, unlike the instance-wide id.
          out.push_back({.number = m.iid,
                         .title = std::move(m.title),
                         .branch = std::move(m.source_branch),
                         .target_branch = std::move(m.target_branch),
                         .head_sha = std::move(m.sha),
                         .labels = std::move(m.labels),
                         .author = std::move(m.author_username)});
        }
        return static_cast<int>(paging.next_page);
      });
  if (!st) {
    // Checked before the general wrap, so a missing project gets the kind that
    // IsRepositoryNotFoundError looks for.
    if (scm::IsNotFound(st.error())) return errors::Fail(NewRepositoryNotFoundError(st.error()));
    return errors::Fail(
        errors::Wrap(st.error(), "error listing merge requests for project '{}'", project_));
  }
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
