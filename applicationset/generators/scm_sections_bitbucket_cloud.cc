// The Bitbucket Cloud sections of the SCM provider and pull request generators.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/pull_request/bitbucket_cloud.h"
#include "applicationset/services/scm_provider/bitbucket_cloud.h"

namespace vuvedu::applicationset::generators {

// Builds the Bitbucket Cloud services from their sections, reading the credentials through the
// section environment before calling a factory. The SCM provider has one way to sign in, a user
// with an app password, while the pull request service picks between a bearer token, basic
// authentication and no credentials. Errors from secret lookups are wrapped with text that names
// the credential.
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketCloudSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorBitbucket& section) {
  auto password = env.SecretRef(&section.app_password_ref);
  if (!password) {
    return errors::Fail(
        errors::Wrap(password.error(), "error fetching Bitbucket cloud appPassword"));
  }
  auto provider = scm_provider::NewBitBucketCloudProvider(section.owner, section.user, *password,
                                                          section.all_branches);
  if (!provider) {
    return errors::Fail(
        errors::Wrap(provider.error(), "error initializing Bitbucket cloud service"));
  }
  return scm_provider::SCMProviderServicePtr(std::move(*provider));
}

errors::Result<pull_request::PullRequestServicePtr> BitbucketCloudPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorBitbucket& section) {
  // Holds the outcome of whichever factory runs; each branch below assigns it or returns, so the
  // check after the branches sees a factory's answer.
  errors::Result<std::unique_ptr<pull_request::BitbucketCloudService>> service;
  // The bearer token wins when both kinds are set, and a failed lookup of it ends the build
  // instead of falling back to basic authentication.
  if (section.bearer_token) {
    auto token = env.SecretRef(&section.bearer_token->token_ref);
    if (!token) {
      return errors::Fail(errors::Wrap(token.error(), "error fetching Secret Bearer token"));
    }
    service = pull_request::NewBitbucketCloudServiceBearerToken(section.api, *token, section.owner,
                                                                section.repo);
  } else if (section.basic_auth) {
    auto password = env.SecretRef(&section.basic_auth->password_ref);
    if (!password) {
      return errors::Fail(errors::Wrap(password.error(), "error fetching Secret token"));
    }
    service = pull_request::NewBitbucketCloudServiceBasicAuth(
        section.api, section.basic_auth->username, *password, section.owner, section.repo);
  } else {
    service =
        pull_request::NewBitbucketCloudServiceNoAuth(section.api, section.owner, section.repo);
  }
  // One check serves all three factories. Their error is passed on without added text, unlike the
  // provider's above.
  if (!service) return std::unexpected(service.error());
  return pull_request::PullRequestServicePtr(std::move(*service));
}

}  // namespace vuvedu::applicationset::generators
