// The Azure DevOps sections of the SCM provider and pull request generators.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/pull_request/azure_devops.h"
#include "applicationset/services/scm_provider/azure_devops.h"

namespace vuvedu::applicationset::generators {

// Turns the Azure DevOps sections of an application set into ready service objects. Both builders
// first resolve the access token through the section environment, then hand it with the section's
// fields to a factory and return the result as an interface pointer. A failure at either checked
// step ends the build with an error whose wrapping text names that step.
errors::Result<scm_provider::SCMProviderServicePtr> AzureDevOpsSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorAzureDevOps& section) {
  auto token = env.SecretRef(&section.access_token_ref);
  if (!token) {
    return errors::Fail(errors::Wrap(token.error(), "error fetching Azure Devops access token"));
  }
  auto provider = scm_provider::NewAzureDevOpsProvider(*token, section.organization, section.api,
                                                       section.team_project, section.all_branches);
  // This factory answers with a result, so its failure is wrapped separately from a failed token
  // lookup.
  if (!provider) {
    return errors::Fail(errors::Wrap(provider.error(), "error initializing Azure Devops service"));
  }
  return scm_provider::SCMProviderServicePtr(std::move(*provider));
}

errors::Result<pull_request::PullRequestServicePtr> AzureDevOpsPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorAzureDevOps& section) {
  // The token is optional here, so an absent reference goes to SecretRef as a null pointer; a
  // present one is passed by address, without a copy.
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "error fetching Secret token"));
  return pull_request::PullRequestServicePtr(pull_request::NewAzureDevOpsService(
      *token, section.api, section.organization, section.project, section.repo, section.labels));
}

}  // namespace vuvedu::applicationset::generators
