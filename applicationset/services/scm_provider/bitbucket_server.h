// The SCM provider of one Bitbucket Server project: its repositories, each with its default
// branch asked for on its own, expanded into the default branch or every branch, with path
// checks through browse. Three constructors: basic authentication, a bearer token, or none.
//
//   auto provider = scm_provider::NewBitbucketServerProviderBearerToken(
//       ctx, token, "https://bitbucket.example.com", "PROJ", /*all_branches=*/false,
//       root_ca_path, /*insecure=*/false, ca);
#pragma once

#include <memory>
#include <string>

#include "applicationset/services/scm_provider/types.h"
#include "platform/scm/bitbucketserver.h"

namespace vuvedu::applicationset::services::scm_provider {

// The client the provider and the pull request service share: the base path normalised to end
// in "/rest", TLS from GetTlsConfig, a transport of its own (`transport`: tests only).
std::unique_ptr<platform::scm::BitbucketServerClient> SetupBitbucketClient(
    const context::Context& ctx, platform::scm::BitbucketServerConfig config,
    const std::string& scm_root_ca_path, bool insecure, const std::string& ca_data,
    http::RoundTripperPtr transport = nullptr);

// The configuration of an authenticated client: `auth` and the two headers Bitbucket Server
// asks of such clients ("x-atlassian-token: no-check", "x-requested-with: XMLHttpRequest").
platform::scm::BitbucketServerConfig BitbucketServerAuthConfig(const std::string& url,
                                                               platform::scm::Auth auth);

class BitbucketServerProvider final : public SCMProviderService {
 public:
  BitbucketServerProvider(std::unique_ptr<platform::scm::BitbucketServerClient> client,
                          std::string project_key, bool all_branches);

  errors::Result<std::vector<Repository>> GetBranches(const context::Context& ctx,
                                                      const Repository& repo) override;
  errors::Result<std::vector<Repository>> ListRepos(const context::Context& ctx,
                                                    const std::string& clone_protocol) override;
  errors::Result<bool> RepoHasPath(const context::Context& ctx, const Repository& repo,
                                   const std::string& path) override;

 private:
  std::unique_ptr<platform::scm::BitbucketServerClient> client_;
  std::string project_key_;
  bool all_branches_;
};

std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderBasicAuth(
    const context::Context& ctx, const std::string& username, const std::string& password,
    const std::string& url, const std::string& project_key, bool all_branches,
    const std::string& scm_root_ca_path, bool insecure, const std::string& ca_data);
std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderBearerToken(
    const context::Context& ctx, const std::string& token, const std::string& url,
    const std::string& project_key, bool all_branches, const std::string& scm_root_ca_path,
    bool insecure, const std::string& ca_data);
std::unique_ptr<BitbucketServerProvider> NewBitbucketServerProviderNoAuth(
    const context::Context& ctx, const std::string& url, const std::string& project_key,
    bool all_branches, const std::string& scm_root_ca_path, bool insecure,
    const std::string& ca_data, http::RoundTripperPtr transport = nullptr);

}  // namespace vuvedu::applicationset::services::scm_provider
