// Builders of the hosting services whose providers and pull request services this program does
// not have yet: each answers "the <host> ... is not available yet". A host's real builder, in a
// file of its own, replaces its stand-in here.
#include "applicationset/generators/scm_sections.h"

namespace vuvedu::applicationset::generators {
namespace {

// Answers requests for a hosting service with a fixed error. The builders below share one helper
// and differ in the signature they satisfy and the words they pass to it. They leave their
// parameters unnamed because they read neither the environment nor the section, so no secret or
// ConfigMap is looked up and the outcome does not depend on what the section says.
std::unexpected<errors::Error> NotYet(std::string_view what) {
  // The argument lands between "the" and "is", so callers pass a noun phrase without an article:
  // "Gitea SCM provider" gives "the Gitea SCM provider is not available yet".
  return errors::Fail("the {} is not available yet", what);
}

}  // namespace

errors::Result<scm_provider::SCMProviderServicePtr> GitlabSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorGitlab&) {
  // NotYet returns a bare std::unexpected, which converts to a failed Result of whatever value
  // type the builder declares. That is why one helper serves both providers and pull request
  // services.
  return NotYet("GitLab SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> GiteaSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorGitea&) {
  return NotYet("Gitea SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketServerSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorBitbucketServer&) {
  return NotYet("Bitbucket Server SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> AzureDevOpsSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorAzureDevOps&) {
  return NotYet("Azure DevOps SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketCloudSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorBitbucket&) {
  return NotYet("Bitbucket Cloud SCM provider");
}
errors::Result<scm_provider::SCMProviderServicePtr> AWSCodeCommitSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorAWSCodeCommit&) {
  // The message is the whole answer: a section for this host fails here even when its fields are
  // complete.
  return NotYet("AWS CodeCommit SCM provider");
}

errors::Result<pull_request::PullRequestServicePtr> GitLabPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorGitLab&) {
  // Same helper, but the Result now carries a pull request service pointer type.
  return NotYet("GitLab pull request service");
}
errors::Result<pull_request::PullRequestServicePtr> GiteaPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorGitea&) {
  return NotYet("Gitea pull request service");
}
errors::Result<pull_request::PullRequestServicePtr> BitbucketServerPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorBitbucketServer&) {
  return NotYet("Bitbucket Server pull request service");
}
errors::Result<pull_request::PullRequestServicePtr> BitbucketCloudPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorBitbucket&) {
  return NotYet("Bitbucket Cloud pull request service");
}
errors::Result<pull_request::PullRequestServicePtr> AzureDevOpsPullRequestService(
    const SectionEnv&, const v1alpha1::PullRequestGeneratorAzureDevOps&) {
  return NotYet("Azure DevOps pull request service");
}

}  // namespace vuvedu::applicationset::generators
