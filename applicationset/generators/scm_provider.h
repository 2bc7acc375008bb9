// The SCM provider generator: one parameter set per repository branch an organisation keeps on a
// Git hosting service, and the allow-list test of hosting-service addresses it shares with the
// pull request generator.
//
//   auto generator = generators::NewSCMProviderGenerator(client, scm_config);
//   auto params = generator->GenerateParams(&entry, appset, nullptr);
//   // {"organization", "repository", "repository_id", "url", "branch", "sha", "short_sha",
//   //  "short_sha_7", "labels" (joined with ","), "branchNormalized"} plus the entry's values
//
// The first present section picks the host (github, gitlab, gitea, bitbucketServer,
// azureDevOps, bitbucket, awsCodeCommit); its builder (scm_sections.h) reads the token and CA
// the section names from the set's namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applicationset/generators/generator.h"
#include "applicationset/generators/scm_config.h"

namespace vuvedu::applicationset::generators {

// "scm provider %q not allowed, must use one of the following: %s" (the address, the allowed
// ones joined with ", "); recognised with IsDisallowedSCMProvider through wrapping.
errors::Error NewErrDisallowedSCMProvider(const std::string& provider,
                                          const std::vector<std::string>& allowed);
bool IsDisallowedSCMProvider(const errors::Error& err);

// Nothing when the section's address (`custom_api_url`) is empty, the list is empty or the list
// holds exactly that text (a trailing "/" makes another address); else the refusal, logged at
// debug level with `security` 2 and the set's name and namespace.
errors::Status ScmProviderAllowed(const v1alpha1::ApplicationSet& appset,
                                  const std::string& custom_api_url,
                                  const std::vector<std::string>& allowed);

GeneratorPtr NewSCMProviderGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);

}  // namespace vuvedu::applicationset::generators
