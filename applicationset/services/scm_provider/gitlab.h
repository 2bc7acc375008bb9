// The SCM provider of a GitLab group: its projects (optionally with subgroups, shared projects
// and a topic), expanded into the default branch or every branch, with path checks that try a
// file first and then a folder.
//
//   auto provider = scm_provider::NewGitlabProvider("team", token, "https://gitlab.example.com",
//                                                   /*all_branches=*/false,
//                                                   /*include_subgroups=*/true,
//                                                   /*include_shared_projects=*/true,
//                                                   /*insecure=*/false, root_ca_path, "", ca);
//
// An empty token is replaced by the environment's GITLAB_TOKEN.
#pragma once

#include <memory>
#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/scm/gitlab.h"

namespace vuvedu::applicationset::services::scm_provider {

// The GitLab client the provider and the merge request service share: the token (GITLAB_TOKEN
// when empty), the server at `url` (the public GitLab API when empty), TLS from GetTlsConfig
// unless a `transport` is given (tests only).
errors::Result<std::unique_ptr<platform::scm::GitLabClient>> NewGitlabClient(
    std::string token, const std::string& url, bool insecure, const std::string& scm_root_ca_path,
    const std::string& ca_data, http::RoundTripperPtr transport = nullptr);

class GitlabProvider final : public SCMProviderService {
 public:
  GitlabProvider(std::unique_ptr<platform::scm::GitLabClient> client, std::string organization,
                 bool all_branches, bool include_subgroups, bool include_shared_projects,
                 std::string topic);

  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  std::unique_ptr<platform::scm::GitLabClient> client_;
  std::string organization_;
  bool all_branches_;
  bool include_subgroups_;
  bool include_shared_projects_;
  std::string topic_;
};

errors::Result<std::unique_ptr<GitlabProvider>> NewGitlabProvider(
    const std::string& organization, std::string token, const std::string& url, bool all_branches,
    bool include_subgroups, bool include_shared_projects, bool insecure,
    const std::string& scm_root_ca_path, const std::string& topic, const std::string& ca_data,
    http::RoundTripperPtr transport = nullptr);

// The text form of a provider's repository id ("" for none).
std::string RepositoryIdText(const RepositoryId& id);

}  // namespace vuvedu::applicationset::services::scm_provider
