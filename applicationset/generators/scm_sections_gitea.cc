// The Gitea sections of the SCM provider and pull request generators.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/pull_request/gitea.h"
#include "applicationset/services/scm_provider/gitea.h"

namespace vuvedu::applicationset::generators {

// Builds the Gitea services from their sections: the optional token is resolved first, then moved
// into a factory together with the section's fields. Both factories can fail, and a failure is
// returned as an error instead of a service pointer.
errors::Result<scm_provider::SCMProviderServicePtr> GiteaSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGitea& section) {
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "error fetching Gitea token"));
  // The token is moved out here and must not be read afterwards. The owner precedes it in this
  // call, whereas the pull request factory takes the token first.
  auto provider = scm_provider::NewGiteaProvider(section.owner, std::move(*token), section.api,
                                                 section.all_branches, section.insecure);
  if (!provider) {
    return errors::Fail(errors::Wrap(provider.error(), "error initializing Gitea service"));
  }
  return scm_provider::SCMProviderServicePtr(std::move(*provider));
}

errors::Result<pull_request::PullRequestServicePtr> GiteaPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGitea& section) {
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "error fetching Secret token"));
  auto service = pull_request::NewGiteaService(std::move(*token), section.api, section.owner,
                                               section.repo, section.insecure, section.labels);
  // The factory's error goes back as it is; only the token lookup adds text of its own in this
  // builder.
  if (!service) return std::unexpected(service.error());
  return pull_request::PullRequestServicePtr(std::move(*service));
}

}  // namespace vuvedu::applicationset::generators
