/*
 * Lists a GitHub organisation's repositories, resolves their branches to commits and checks paths,
 * through a client authenticated by a token or as an App installation. The two factory functions
 * differ only in how they obtain that client; the provider they build is the same. ListRepos gives
 * records without a commit, GetBranches expands one of them into a record per branch, and
 * RepoHasPath checks the branch a record names. Both paged listings collect their records through
 * FollowPages.
 */
#include "applicationset/services/scm_provider/github.h"

#include <cstdlib>

#include "applicationset/services/internal/github_app/github_app.h"
#include "applicationset/utils/scm_http.h"
#include "platform/scm/scm.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace github = platform::github;

// This is the largest page GitHub serves, which keeps the number of requests low: 1,000
// repositories take 10 requests.
constexpr int kPerPage = 100;

}  // namespace

errors::Result<github::Client> NewGithubTokenClient(std::string token, const std::string& url,
                                                    http::RoundTripperPtr http_client) {
  if (token.empty()) {
    // When the variable is unset the token stays empty; assigning a null pointer to the string
    // would be undefined.
    if (const char* env = std::getenv("GITHUB_TOKEN")) token = env;
  }
  auto transport =
      github::TokenTransport::New(std::move(token), utils::GetOptionalHTTPClient({http_client}));
  // Only an enterprise address can make this function fail; the public client is returned
  // directly.
  if (url.empty()) return github::Client(std::move(transport));
  return github::Client::NewEnterpriseClient(std::move(transport), url);
}

errors::Result<std::unique_ptr<GithubProvider>> NewGithubProvider(
    const std::string& organization, std::string token, const std::string& url, bool all_branches,
    http::RoundTripperPtr http_client) {
  auto client = NewGithubTokenClient(std::move(token), url, std::move(http_client));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GithubProvider>(std::move(*client), organization, all_branches);
}

errors::Result<std::unique_ptr<GithubProvider>> NewGithubAppProviderFor(
    const context::Context& ctx, const github_app::Authentication& auth,
    const std::string& organization, const std::string& url, bool all_branches,
    http::RoundTripperPtr http_client) {
  // The context is used for making the client and is not passed to the provider, whose methods
  // each take their own.
  auto client = internal::github_app::Client(ctx, auth, url, organization,
                                             utils::GetOptionalHTTPClient({http_client}));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<GithubProvider>(std::move(*client), organization, all_branches);
}

errors::Result<std::vector<Repository>> GithubProvider::ListRepos(
    const context::Context& ctx, const std::string& clone_protocol) {
  std::vector<Repository> repos;
  std::optional<errors::Error> protocol_error;
  // The lambda adds one page to `repos` and returns the number of the next page, starting from
  // page 1. An error from it ends the listing, and the records gathered so far are dropped.
  auto listed = platform::scm::FollowPages(
      gofmt::Sprintf("repositories of %s", organization_), 1, [&](int page) -> errors::Result<int> {
        auto answer =
            client_.ListOrgRepos(ctx, organization_, {.per_page = kPerPage, .page = page});
        if (!answer) {
          return errors::Fail(errors::Error::Wrap(
              gofmt::Sprintf("error listing repositories for %s", organization_), answer.error()));
        }
        // The protocol is checked inside the loop, so an unknown one fails only after the first
        // page has arrived, and an organisation without repositories gives an empty list.
        for (auto& repo : answer->items) {
          std::string url;
          if (clone_protocol.empty() || clone_protocol == "ssh") {
            url = std::move(repo.ssh_url);
          } else if (clone_protocol == "https") {
            url = std::move(repo.clone_url);
          } else {
            return errors::Fail(errors::Error(
                gofmt::Sprintf("unknown clone protocol for GitHub %v", clone_protocol)));
          }
          // The strings can be moved because the page is discarded afterwards. The organisation is
          // the owner GitHub reports, not the configured name, and the commit stays empty until
          // GetBranches fills it in.
          repos.push_back(Repository{.organization = std::move(repo.owner_login),
                                     .repository = std::move(repo.name),
                                     .url = std::move(url),
                                     .branch = std::move(repo.default_branch),
                                     .labels = std::move(repo.topics),
                                     .repository_id = repo.id});
        }
        return answer->next_page;
      });
  if (!listed) return std::unexpected(listed.error());
  return repos;
}

errors::Result<std::vector<Repository>> GithubProvider::GetBranches(const context::Context& ctx,
                                                                    const Repository& repo) {
  // Gives both modes the same prefix, such as "error listing branches for acme/repo-1", with the
  // original error wrapped behind it.
  auto fail = [&](const errors::Error& cause) {
    return errors::Fail(errors::Error::Wrap(
        gofmt::Sprintf("error listing branches for %s/%s", repo.organization, repo.repository),
        cause));
  };
  // The repository's fields are copied, since each branch needs its own set, while the branch's
  // strings are moved.
  auto record = [&](github::Branch branch) {
    return Repository{.organization = repo.organization,
                      .repository = repo.repository,
                      .url = repo.url,
                      .branch = std::move(branch.name),
                      .sha = std::move(branch.commit_sha),
                      .labels = repo.labels,
                      .repository_id = repo.repository_id};
  };
  std::vector<Repository> out;
  if (!all_branches_) {
    auto branch = client_.GetBranch(ctx, repo.organization, repo.repository, repo.branch);
    if (!branch) {
      // The 404 must be tested before `fail` is reached, so that a repository whose default branch
      // is gone adds no records and does not break the caller's listing. The all-branches path has
      // no such exception: a 404 there is an error.
      if (github::IsNotFound(branch.error())) return out;
      return fail(branch.error());
    }
    out.push_back(record(std::move(*branch)));
    return out;
  }
  auto listed = platform::scm::FollowPages(
      gofmt::Sprintf("branches of %s/%s", repo.organization, repo.repository), 1,
      [&](int page) -> errors::Result<int> {
        auto answer = client_.ListBranches(ctx, repo.organization, repo.repository,
                                           {.per_page = kPerPage, .page = page});
        // Returned without a prefix because `fail` adds it once below. ListRepos does the reverse:
        // its lambda wraps the error and the end of the method passes it on.
        if (!answer) return std::unexpected(answer.error());
        for (auto& branch : answer->items) out.push_back(record(std::move(branch)));
        return answer->next_page;
      });
  if (!listed) return fail(listed.error());
  return out;
}

errors::Result<bool> GithubProvider::RepoHasPath(const context::Context& ctx,
                                                 const Repository& repo, const std::string& path) {
  // The path comes before the branch here, while the Gitea client's GetContents takes the branch
  // first. Mind the order when copying code between the two providers.
  auto found = client_.GetContents(ctx, repo.organization, repo.repository, path, repo.branch);
  if (!found) {
    // Only a 404 means the path is absent. Rate limits, refused tokens and network failures are
    // returned as errors, so that a filter does not mistake them for a missing path.
    if (github::IsNotFound(found.error())) return false;
    return std::unexpected(found.error());
  }
  return true;
}

}  // namespace vuvedu::applicationset::services::scm_provider
