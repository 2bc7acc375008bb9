// For tests and benchmarks: the provider of each hosting service, set up against its loopback
// fake (test/fakescm) and trusting the fake's authority. Bitbucket Cloud has no address of its
// own: the caller points its public endpoint at the fake.
#pragma once

#include "applicationset/services/scm_provider/azure_devops.h"
#include "applicationset/services/scm_provider/bitbucket_cloud.h"
#include "applicationset/services/scm_provider/bitbucket_server.h"
#include "applicationset/services/scm_provider/gitea.h"
#include "applicationset/services/scm_provider/gitlab.h"
#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {

// Owners: "team" (GitLab group, Gitea owner, Bitbucket project and workspace), Azure DevOps
// organisation "acme" with team project "proj". Default branches only. `transport`, when given,
// must trust the fake's authority.
inline SCMProviderServicePtr ProviderForFake(fakescm::Host host, const fakescm::Fake& fake,
                                             const fakecloud::TestCA& ca,
                                             http::RoundTripperPtr transport = nullptr) {
  if (!transport) transport = ca.Transport();
  switch (host) {
    case fakescm::Host::kGitLab:
      return std::move(*NewGitlabProvider("team", "t", fake.api_url(), false, false, true, false,
                                          "", "", ca.ca_cert_pem, transport));
    case fakescm::Host::kGitea:
      return std::move(*NewGiteaProvider("team", "t", fake.api_url(), false, false, transport));
    case fakescm::Host::kBitbucketServer:
      return NewBitbucketServerProviderNoAuth({}, fake.api_url(), "team", false, "", false,
                                              ca.ca_cert_pem, transport);
    case fakescm::Host::kBitbucketCloud:
      return std::move(*NewBitBucketCloudProvider("team", "u", "p", false, transport));
    case fakescm::Host::kAzureDevOps:
      return std::move(
          *NewAzureDevOpsProvider("pat", "acme", fake.api_url(), "proj", false, transport));
  }
  return nullptr;
}

}  // namespace vuvedu::applicationset::services::scm_provider
