// The Bitbucket Server sections of the SCM provider and pull request generators: a bearer token
// when the section has one, else basic authentication when it has that, else anonymous access.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/pull_request/bitbucket_server.h"
#include "applicationset/services/scm_provider/bitbucket_server.h"

namespace vuvedu::applicationset::generators {

// Builds the Bitbucket Server services, with the same sequence in both builders: read the optional
// CA certificates from a ConfigMap, pick the kind of credentials, fetch the secret if one is
// needed, and call the matching factory. The certificates come first because all three factories
// take them, so a ConfigMap error is reported before any credential error. The factories' answers
// are returned directly as interface pointers.
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketServerSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorBitbucketServer& section) {
  auto ca = env.ConfigMapData(section.ca_ref ? &*section.ca_ref : nullptr);
  if (!ca) {
    return errors::Fail(errors::Wrap(ca.error(), "error fetching CA certificates from ConfigMap"));
  }
  // A reference into the shared configuration, not a copy. This root path is passed along with the
  // section's own CA data, so the factory receives both.
  const std::string& root = env.config->scm_root_ca_path;
  // The first match returns, so a section with both kinds uses the bearer token, and a failed
  // token lookup does not try basic authentication.
  if (section.bearer_token) {
    auto token = env.SecretRef(&section.bearer_token->token_ref);
    if (!token) {
      return errors::Fail(errors::Wrap(token.error(), "error fetching Secret Bearer token"));
    }
    return scm_provider::SCMProviderServicePtr(scm_provider::NewBitbucketServerProviderBearerToken(
        env.ctx, *token, section.api, section.project, section.all_branches, root, section.insecure,
        ca->value_or("")));
  }
  if (section.basic_auth) {
    auto password = env.SecretRef(&section.basic_auth->password_ref);
    if (!password) {
      return errors::Fail(errors::Wrap(password.error(), "error fetching Secret token"));
    }
    return scm_provider::SCMProviderServicePtr(scm_provider::NewBitbucketServerProviderBasicAuth(
        env.ctx, section.basic_auth->username, *password, section.api, section.project,
        section.all_branches, root, section.insecure, ca->value_or("")));
  }
  // Reached when the section names no credentials. A successful ConfigMap lookup may still hold no
  // data, which value_or turns into an empty string.
  return scm_provider::SCMProviderServicePtr(scm_provider::NewBitbucketServerProviderNoAuth(
      env.ctx, section.api, section.project, section.all_branches, root, section.insecure,
      ca->value_or("")));
}

errors::Result<pull_request::PullRequestServicePtr> BitbucketServerPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorBitbucketServer& section) {
  auto ca = env.ConfigMapData(section.ca_ref ? &*section.ca_ref : nullptr);
  if (!ca) {
    return errors::Fail(errors::Wrap(ca.error(), "error fetching CA certificates from ConfigMap"));
  }
  const std::string& root = env.config->scm_root_ca_path;
  if (section.bearer_token) {
    auto token = env.SecretRef(&section.bearer_token->token_ref);
    if (!token) {
      return errors::Fail(errors::Wrap(token.error(), "error fetching Secret Bearer token"));
    }
    // The three pull request factories order their arguments differently: insecure comes before
    // repo here, before project in the basic call, and after repo in the anonymous one. Check the
    // factory's declaration before copying an argument list.
    return pull_request::PullRequestServicePtr(pull_request::NewBitbucketServiceBearerToken(
        env.ctx, *token, section.api, section.project, section.insecure, section.repo, root,
        ca->value_or("")));
  }
  if (section.basic_auth) {
    auto password = env.SecretRef(&section.basic_auth->password_ref);
    if (!password) {
      return errors::Fail(errors::Wrap(password.error(), "error fetching Secret token"));
    }
    return pull_request::PullRequestServicePtr(pull_request::NewBitbucketServiceBasicAuth(
        env.ctx, section.basic_auth->username, *password, section.api, section.insecure,
        section.project, section.repo, root, ca->value_or("")));
  }
  return pull_request::PullRequestServicePtr(
      pull_request::NewBitbucketServiceNoAuth(env.ctx, section.api, section.project, section.repo,
                                              section.insecure, root, ca->value_or("")));
}

}  // namespace vuvedu::applicationset::generators
