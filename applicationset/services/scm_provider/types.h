// What every SCM provider (a Git hosting service's view of one organisation) delivers to the SCM
// provider generator: the repository record and the three operations of the provider contract.
// The shared listing routine (listing.h) asks a provider for repositories, filters them, expands
// the survivors into branches and filters those.
//
//   class MyHostProvider final : public scm_provider::SCMProviderService {
//    public:
//     errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
//                                                       const std::string& clone_protocol)
//                                                       override;
//     errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
//                                                         const Repository& repo) override;
//     errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
//                                      const std::string& path) override;
//   };
//
// A not-found answer of the hosting service is false for RepoHasPath and an empty list for
// GetBranches; every other failure is an error wrapped with a lower-case prefix that names the
// organisation or repository ("error listing branches for acme/api: ...").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::services::scm_provider {

// The provider's own identifier of a repository: a number (GitHub, GitLab, Gitea, Bitbucket
// Server), a text (Bitbucket Cloud's UUID, CodeCommit's identifier, Azure DevOps's UUID in text
// form), or nothing. The generator hands it on unconverted: a number stays a number.
using RepositoryId = std::variant<std::monostate, int64_t, std::string>;

// One repository, or one branch of a repository, as a provider reports it. Records belong to
// the caller once returned; GetBranches makes new ones and never changes the one it is given.
struct Repository {
  std::string organization;  // the owner under which the provider found the repository
  std::string repository;    // the name the provider uses in its own later calls
  std::string url;           // the clone URL the clone protocol chose
  // From ListRepos: the repository's default branch. From GetBranches: the branch the record
  // stands for.
  std::string branch;
  std::string sha;                  // head commit of `branch`; empty where the provider has none
  std::vector<std::string> labels;  // topics or labels; empty where the service has none
  RepositoryId repository_id;

  bool operator==(const Repository&) const = default;
};

// The provider contract. A provider is made per generation and used on one task.
class SCMProviderService {
 public:
  virtual ~SCMProviderService() = default;

  // One new record per branch to generate for `repo` (a record this provider's ListRepos
  // returned): organisation, repository, URL, labels and id copied from `repo`, `branch` the
  // branch's name, `sha` its head where the provider has it. A provider set for all branches
  // lists them all; otherwise at most the default branch named in `repo.branch`. An empty list
  // without error means nothing is generated for the repository.
  virtual errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                              const Repository& repo) = 0;

  // The repositories of the provider's owner, each with its default branch in `branch` and its
  // clone URL chosen by `clone_protocol` ("" selects the provider's default; the values a
  // provider accepts and its error for the rest are its own).
  virtual errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                            const std::string& clone_protocol) = 0;

  // Whether `path` (a file or a directory, relative to the root, no trailing "/") exists in
  // `repo` at its branch. Called only with records GetBranches returned. The service's
  // not-found answer is false without error.
  virtual errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                           const std::string& path) = 0;
};

using SCMProviderServicePtr = std::unique_ptr<SCMProviderService>;

}  // namespace vuvedu::applicationset::services::scm_provider
