// The pull requests of one Bitbucket Server repository, for the pull request generator, paged
// by the server's isLastPage/nextPageStart, in the server's default state. Built with basic
// authentication, a bearer token or none, on the SCM provider's client setup.
//
//   auto service = pull_request::NewBitbucketServiceBearerToken(
//       ctx, token, "https://bitbucket.example.com", "PROJ", /*insecure=*/false, "app",
//       root_ca_path, ca);
#pragma once

#include <memory>
#include <string>

#include "applicationset/services/pull_request/types.h"
#include "platform/scm/bitbucketserver.h"

namespace vuvedu::applicationset::services::pull_request {

class BitbucketService final : public PullRequestService {
 public:
  BitbucketService(std::unique_ptr<platform::scm::BitbucketServerClient> client,
                   std::string project_key, std::string repository_slug);
  errors::Result<std::vector<PullRequest>> List(const context::Context& ctx) override;

 private:
  std::unique_ptr<platform::scm::BitbucketServerClient> client_;
  std::string project_key_;
  std::string repository_slug_;
};

std::unique_ptr<BitbucketService> NewBitbucketServiceBasicAuth(
    const context::Context& ctx, const std::string& username, const std::string& password,
    const std::string& url, bool insecure, const std::string& project_key,
    const std::string& repository_slug, const std::string& scm_root_ca_path,
    const std::string& ca_data);
std::unique_ptr<BitbucketService> NewBitbucketServiceBearerToken(
    const context::Context& ctx, const std::string& token, const std::string& url,
    const std::string& project_key, bool insecure, const std::string& repository_slug,
    const std::string& scm_root_ca_path, const std::string& ca_data);
std::unique_ptr<BitbucketService> NewBitbucketServiceNoAuth(
    const context::Context& ctx, const std::string& url, const std::string& project_key,
    const std::string& repository_slug, bool insecure, const std::string& scm_root_ca_path,
    const std::string& ca_data);

}  // namespace vuvedu::applicationset::services::pull_request
