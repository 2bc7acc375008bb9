// The SCM provider of a Gitea organisation. It reads only the first page of every list it asks
// for (repositories, labels, branches), in the server's own page size.
//
//   auto provider = scm_provider::NewGiteaProvider("team", token, "https://gitea.example.com",
//                                                  /*all_branches=*/true, /*insecure=*/false);
//
// An empty token is replaced by the environment's GITEA_TOKEN.
#pragma once

#include <memory>
#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/scm/gitea.h"

namespace vuvedu::applicationset::services::scm_provider {

// The Gitea client the provider and the pull request service share: the token (GITEA_TOKEN
// when empty), the server at `url`, no certificate verification when `insecure`; `transport`:
// tests only.
errors::Result<std::unique_ptr<platform::scm::GiteaClient>> NewGiteaClient(
    std::string token, const std::string& url, bool insecure,
    http::RoundTripperPtr transport = nullptr);

class GiteaProvider final : public SCMProviderService {
 public:
  GiteaProvider(std::unique_ptr<platform::scm::GiteaClient> client, std::string owner,
                bool all_branches);

  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  std::unique_ptr<platform::scm::GiteaClient> client_;
  std::string owner_;
  bool all_branches_;
};

// Error: "error creating a new gitea client: %w".
errors::Result<std::unique_ptr<GiteaProvider>> NewGiteaProvider(
    const std::string& owner, std::string token, const std::string& url, bool all_branches,
    bool insecure, http::RoundTripperPtr transport = nullptr);

}  // namespace vuvedu::applicationset::services::scm_provider
