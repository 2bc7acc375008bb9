// The pull requests of one Bitbucket Cloud repository, for the pull request generator: every
// page of the service's default listing, each entry read through BitbucketCloudPullRequest.
//
//   auto service = pull_request::NewBitbucketCloudServiceBearerToken("", token, "team", "app");
//   auto prs = (*service)->List(ctx);    // "" url: the public Bitbucket Cloud API
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "applicationset/services/pull_request/types.h"
#include "platform/scm/bitbucketcloud.h"

namespace vuvedu::applicationset::services::pull_request {

// One entry of the answer's "values", as far as the generator reads it.
struct BitbucketCloudPullRequest {
  int64_t id = 0;
  std::string title;
  std::string source_branch_name;  // source.branch.name
  std::string source_commit_hash;  // source.commit.hash
  std::string author_nickname;     // author.nickname
  std::string destination_branch_name;
};

class BitbucketCloudService final : public PullRequestService {
 public:
  BitbucketCloudService(std::unique_ptr<platform::scm::BitbucketCloudClient> client,
                        std::string owner, std::string repository_slug);
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  std::unique_ptr<platform::scm::BitbucketCloudClient> client_;
  std::string owner_;
  std::string repository_slug_;
};

// `url` empty: the public Bitbucket Cloud API. `transport`: tests only.
errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceBasicAuth(
    const std::string& url, const std::string& username, const std::string& password,
    const std::string& owner, const std::string& repository_slug,
    http::RoundTripperPtr transport = nullptr);
errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceBearerToken(
    const std::string& url, const std::string& token, const std::string& owner,
    const std::string& repository_slug, http::RoundTripperPtr transport = nullptr);
errors::Result<std::unique_ptr<BitbucketCloudService>> NewBitbucketCloudServiceNoAuth(
    const std::string& url, const std::string& owner, const std::string& repository_slug,
    http::RoundTripperPtr transport = nullptr);

}  // namespace vuvedu::applicationset::services::pull_request
