// Builders of the hosting services whose providers and pull request services this program does
// not have yet: each answers "the <host> ... is not available yet". A host's real builder, in a
// file of its own, replaces its stand-in here.
#include "applicationset/generators/scm_sections.h"

namespace vuvedu::applicationset::generators {
namespace {

std::unexpected<errors::Error> NotYet(std::string_view what) {
  return errors::Fail("the {} is not available yet", what);
}

}  // namespace

errors::Result<scm_provider::SCMProviderServicePtr> AzureDevOpsSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorAzureDevOps&) {
  return NotYet("Azure DevOps SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> AWSCodeCommitSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorAWSCodeCommit&) {
  return NotYet("AWS CodeCommit SCM provider");
}

errors::Result<pull_request::PullRequestServicePtr> AzureDevOpsPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorAzureDevOps&) {
  return NotYet("Azure DevOps pull request service");
}

}  // namespace vuvedu::applicationset::generators
