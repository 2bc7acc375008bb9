// The SCM provider of a Bitbucket Cloud workspace, authenticated as a user with an app password:
// the repositories on which the user is a member, expanded into the main branch or the first
// page of branches, with path checks by the metadata of a path at a commit.
//
//   auto provider = scm_provider::NewBitBucketCloudProvider("team", "user", app_password,
//                                                           /*all_branches=*/false);
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/scm/bitbucketcloud.h"

namespace vuvedu::applicationset::services::scm_provider {

// The Bitbucket Cloud client with the credentials and owner it was made with, for the one
// request the client has no call for.
struct ExtendedClient {
  std::unique_ptr<platform::scm::BitbucketCloudClient> client;
  std::string username;
  std::string password;
  std::string owner;

  // Whether `path` exists in `repo` at its SHA: 200 true, 404 false, any other status an error
  // whose text is the status line ("500 Internal Server Error").
  errors::Result<bool> GetContents(const Repository& repo, const std::string& path) const;
};

class BitBucketCloudProvider final : public SCMProviderService {
 public:
  BitBucketCloudProvider(ExtendedClient client, bool all_branches, std::string owner);

  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  ExtendedClient client_;
  bool all_branches_;
  std::string owner_;
};

// On the public Bitbucket Cloud API (`transport`: tests only). Error: "error creating BitBucket
// Cloud client with basic auth: %w".
errors::Result<std::unique_ptr<BitBucketCloudProvider>> NewBitBucketCloudProvider(
    const std::string& owner, const std::string& user, const std::string& app_password,
    bool all_branches, http::RoundTripperPtr transport = nullptr);

// The clone URL of `protocol` among a repository's links ("links.clone"); errors: "unknown type
// returned from repo links", "unknown type returned from clone link", "could not find href for
// clone link", "unknown clone protocol for Bitbucket cloud %v".
errors::Result<std::string> findCloneURL(const std::string& protocol,
                                         const nlohmann::json& repository);

}  // namespace vuvedu::applicationset::services::scm_provider
