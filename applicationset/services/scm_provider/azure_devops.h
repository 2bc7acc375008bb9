// The SCM provider of one Azure DevOps team project, authenticated with a personal access
// token. It always reports a repository's remote URL, whatever the clone protocol.
//
//   auto provider = scm_provider::NewAzureDevOpsProvider(pat, "acme", "", "project",
//                                                        /*all_branches=*/false);
//   // "" url: the public Azure DevOps service, "https://dev.azure.com/acme"
#pragma once

#include <memory>
#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/scm/azuredevops.h"

namespace vuvedu::applicationset::services::scm_provider {

// Makes the Git client every operation asks for.
class AzureDevOpsClientFactory {
 public:
  virtual ~AzureDevOpsClientFactory() = default;
  virtual errors::Result<std::unique_ptr<platform::scm::AzureDevOpsGitClient>> GetClient(
      const context::Context& ctx) = 0;
};

// The factory over a connection; `purpose` names the generator in its error ("failed to get
// new Azure DevOps git client for <purpose>: %w").
class devopsFactoryImpl final : public AzureDevOpsClientFactory {
 public:
  devopsFactoryImpl(platform::scm::AzureDevOpsConnection connection, std::string purpose)
      : connection_(std::move(connection)), purpose_(std::move(purpose)) {}
  errors::Result<std::unique_ptr<platform::scm::AzureDevOpsGitClient>> GetClient(
      const context::Context& ctx) override;

 private:
  platform::scm::AzureDevOpsConnection connection_;
  std::string purpose_;
};

// `url` (the public Azure DevOps address when empty), "/" unless it ends in one, and the
// organisation.
std::string AzureDevOpsOrganizationURL(const std::string& url, const std::string& organization);

// `text` with its first "refs/heads/" removed.
std::string TrimHeadsRef(std::string text);

class AzureDevOpsProvider final : public SCMProviderService {
 public:
  AzureDevOpsProvider(std::unique_ptr<AzureDevOpsClientFactory> factory, std::string organization,
                      std::string team_project, bool all_branches);

  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  errors::Result<std::unique_ptr<platform::scm::AzureDevOpsGitClient>> Client(
      const context::Context& ctx);

  std::unique_ptr<AzureDevOpsClientFactory> factory_;
  std::string organization_;
  std::string team_project_;
  bool all_branches_;
};

// Errors: "no access token provided", "got an invalid URL for the Azure SCM generator: %w".
// `transport`: tests only.
errors::Result<std::unique_ptr<AzureDevOpsProvider>> NewAzureDevOpsProvider(
    const std::string& access_token, const std::string& organization, const std::string& url,
    const std::string& team_project, bool all_branches, http::RoundTripperPtr transport = nullptr);

}  // namespace vuvedu::applicationset::services::scm_provider
