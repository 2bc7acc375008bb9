// The SCM provider of the CodeCommit repositories of one AWS account in one region. Without tag
// filters it lists every repository through CodeCommit; with them it finds the repositories
// through the Resource Groups Tagging API. Credentials come from the environment's default AWS
// configuration (platform/scm/aws.h), exchanged for `role` when one is given.
//
//   auto provider = scm_provider::NewAWSCodeCommitProvider(ctx, {{"team", "a"}}, "", "eu-west-1",
//                                                          /*all_branches=*/false);
//
// Branch records never carry a commit ID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applicationset/services/scm_provider/types.h"
#include "pkg/apis/application/v1alpha1/generators.h"
#include "platform/scm/codecommit.h"

namespace vuvedu::applicationset::services::scm_provider {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class AWSCodeCommitProvider final : public SCMProviderService {
 public:
  AWSCodeCommitProvider(std::unique_ptr<platform::scm::AWSCodeCommitClient> codecommit,
                        std::unique_ptr<platform::scm::AWSTaggingClient> tagging,
                        std::vector<v1alpha1::TagFilter> tag_filters, bool all_branches);

  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  errors::Result<std::vector<std::string>> ListRepoNames(const context::Context& ctx);

  std::unique_ptr<platform::scm::AWSCodeCommitClient> codecommit_;
  std::unique_ptr<platform::scm::AWSTaggingClient> tagging_;
  std::vector<v1alpha1::TagFilter> tag_filters_;
  bool all_branches_;
};

// Error: "error loading default config: %w" (no or a malformed region among them).
errors::Result<std::unique_ptr<AWSCodeCommitProvider>> NewAWSCodeCommitProvider(
    const context::Context& ctx, std::vector<v1alpha1::TagFilter> tag_filters,
    const std::string& role, const std::string& region, bool all_branches);

// One filter per distinct key, its non-empty values in the order given.
std::vector<platform::scm::TagFilter> GetTagFilters(const std::vector<v1alpha1::TagFilter>& given);

// The FIPS form of a CodeCommit HTTPS clone URL. Error: "the provided https endpoint isn't
// recognized, cannot be transformed to FIPS endpoint: <url>".
errors::Result<std::string> GetCodeCommitFIPSEndpoint(const std::string& repo_url);

// The repository name of a CodeCommit ARN ("arn:aws:codecommit:<region>:<account>:<name>").
// Error: "failed to parse codecommit repository ARN: ...".
errors::Result<std::string> RepoNameFromARN(const std::string& arn);

}  // namespace vuvedu::applicationset::services::scm_provider
