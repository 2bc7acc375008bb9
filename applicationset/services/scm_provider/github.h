// The GitHub SCM provider: the repositories of one organisation on the public service or on a
// GitHub Enterprise Server, by token or as an installation of a GitHub App.
//
//   auto provider = scm_provider::NewGithubProvider("acme", token, /*url=*/"",
//   /*allBranches=*/false); auto repos = scm_provider::ListRepos(ctx, **provider, filters,
//   "https");
//
// An empty token is replaced by GITHUB_TOKEN (which may be empty too: requests then go
// anonymously). Repositories come 100 a page; the clone protocol "" or "ssh" picks the SSH URL,
// "https" the HTTPS one. Without all branches, a default branch GitHub answers 404 for gives no
// records. A `http_client` given (the metrics transport) carries every request; none of them has
// a time-out of its own beyond the transport's connect and silence limits.
#pragma once

#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/github/github.h"
#include "util/github_app/github_app.h"
#include "util/http/http.h"

namespace vuvedu::applicationset::services::scm_provider {

class GithubProvider final : public SCMProviderService {
 public:
  GithubProvider(platform::github::Client client, std::string organization, bool all_branches)
      : client_(std::move(client)),
        organization_(std::move(organization)),
        all_branches_(all_branches) {}

  // Errors: "error listing repositories for %s: %w"; "unknown clone protocol for GitHub %v".
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  // Errors: "error listing branches for %s/%s: %w" (not for a 404 of the default branch).
  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  // A 404 answer is false; other failures are returned unchanged.
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  platform::github::Client client_;
  std::string organization_;
  bool all_branches_;
};

// A provider authenticated by `token` (or GITHUB_TOKEN). A non-empty `url` is the enterprise
// server's API address; its error is returned unchanged.
errors::Result<std::unique_ptr<GithubProvider>> NewGithubProvider(
    const std::string& organization, std::string token, const std::string& url, bool all_branches,
    http::RoundTripperPtr http_client = nullptr);

// A provider acting as an installation of the App (internal/github_app's Client); its error is
// returned unchanged.
errors::Result<std::unique_ptr<GithubProvider>> NewGithubAppProviderFor(
    const context::Context& ctx, const github_app::Authentication& auth,
    const std::string& organization, const std::string& url, bool all_branches,
    http::RoundTripperPtr http_client = nullptr);

// The GitHub API client made as the token providers and services make theirs (GITHUB_TOKEN when
// `token` is empty; the enterprise server at `url` when set).
errors::Result<platform::github::Client> NewGithubTokenClient(std::string token,
                                                              const std::string& url,
                                                              http::RoundTripperPtr http_client);

}  // namespace vuvedu::applicationset::services::scm_provider
