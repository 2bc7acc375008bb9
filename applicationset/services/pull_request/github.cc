/*
 * Builds a client from a token or from GitHub App credentials and lists one repository's pull
 * requests through it. The two factories differ only in how they get the client; repository and
 * wanted labels reach the service the same way. List walks the pages, drops pull requests lacking
 * a wanted label on this side, since the request carries no label filter, and turns the rest into
 * the generator's records. Client errors come back as values, with a missing repository kept apart
 * from other listing failures.
 */
#include "applicationset/services/pull_request/github.h"

#include <algorithm>

#include "applicationset/services/internal/github_app/github_app.h"
#include "applicationset/services/scm_provider/github.h"
#include "applicationset/utils/scm_http.h"
#include "platform/scm/scm.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services::pull_request {
namespace {

namespace github = platform::github;

// Whether the pull request carries every label of `wanted` (a label without a name never
// counts).
bool HasLabels(const github::PullRequest& pr, const std::vector<std::string>& wanted) {
  for (const auto& label : wanted) {
    // The comparison is exact, so "Preview" does not meet a wanted "preview"; testing `have` first
    // keeps a null label from being dereferenced.
    bool found = std::any_of(pr.labels.begin(), pr.labels.end(),
                             [&](const auto& have) { return have && *have == label; });
    if (!found) return false;
  }
  return true;
}

}  // namespace

errors::Result<std::unique_ptr<GithubService>> NewGithubService(
    std::string token, const std::string& url, const std::string& owner, const std::string& repo,
    std::vector<std::string> labels, http::RoundTripperPtr http_client) {
  auto client = scm_provider::NewGithubTokenClient(std::move(token), url, std::move(http_client));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GithubService>(std::move(*client), owner, repo, std::move(labels));
}

errors::Result<std::unique_ptr<GithubService>> NewGithubAppService(
    const context::Context& ctx, const github_app::Authentication& auth, const std::string& url,
    const std::string& owner, const std::string& repo, std::vector<std::string> labels,
    http::RoundTripperPtr http_client) {
  auto client = internal::github_app::Client(ctx, auth, url, owner,
                                             utils::GetOptionalHTTPClient({http_client}));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GithubService>(std::move(*client), owner, repo, std::move(labels));
}

errors::Result<std::vector<PullRequest>> GithubService::List(const context::Context& ctx) {
  std::vector<PullRequest> out;
  // The lambda's int names the page FollowPages goes on with. An error returned from it ends up in
  // `listed`, and the records gathered so far are then dropped.
  auto listed = platform::scm::FollowPages(
      gofmt::Sprintf("pull requests of %s/%s", owner_, repo_), 1,
      [&](int page) -> errors::Result<int> {
        auto answer = client_.ListPullRequests(ctx, owner_, repo_, {.per_page = 100, .page = page});
        if (!answer) return std::unexpected(answer.error());
        for (auto& pr : answer->items) {
          // This must come before the moves below, which empty the labels it reads.
          if (!HasLabels(pr, labels_)) continue;
          PullRequest record{.number = pr.number,
                             .title = std::move(pr.title),
                             .branch = std::move(pr.head_ref),
                             .target_branch = std::move(pr.base_ref),
                             .head_sha = std::move(pr.head_sha),
                             .author = std::move(pr.user_login)};
          for (auto& label : pr.labels) {
            if (label) record.labels.push_back(std::move(*label));
          }
          out.push_back(std::move(record));
        }
        return answer->next_page;
      });
  if (!listed) {
    // The not-found case is tested first, because callers recognise it with
    // IsRepositoryNotFoundError; a 401, for example, takes the general wrap below.
    if (github::IsNotFound(listed.error())) {
      return errors::Fail(NewRepositoryNotFoundError(listed.error()));
    }
    return errors::Fail(errors::Error::Wrap(
        gofmt::Sprintf("error listing pull requests for %s/%s", owner_, repo_), listed.error()));
  }
  return out;
}

}  // namespace vuvedu::applicationset::services::pull_request
