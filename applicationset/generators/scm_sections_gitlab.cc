// The GitLab sections of the SCM provider and pull request generators.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/pull_request/gitlab.h"
#include "applicationset/services/scm_provider/gitlab.h"

namespace vuvedu::applicationset::generators {

// Builds the GitLab services from their sections, fetching the CA certificates, then the token,
// then calling a factory with both. If both lookups would fail, the caller therefore sees the
// ConfigMap error. The factory also gets the program-wide root CA path and the section's filters,
// and its own failure is returned as an error.
errors::Result<scm_provider::SCMProviderServicePtr> GitlabSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGitlab& section) {
  auto ca = env.ConfigMapData(section.ca_ref ? &*section.ca_ref : nullptr);
  if (!ca) {
    return errors::Fail(errors::Wrap(ca.error(), "error fetching CA certificates from ConfigMap"));
  }
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "error fetching Gitlab token"));
  // Shared projects are decided by a method of the section, not by reading a field directly as the
  // neighbouring arguments do. Missing CA data becomes an empty string.
  auto provider = scm_provider::NewGitlabProvider(
      section.group, std::move(*token), section.api, section.all_branches,
      section.include_subgroups, section.WillIncludeSharedProjects(), section.insecure,
      env.config->scm_root_ca_path, section.topic, ca->value_or(""));
  if (!provider) {
    return errors::Fail(errors::Wrap(provider.error(), "error initializing Gitlab service"));
  }
  return scm_provider::SCMProviderServicePtr(std::move(*provider));
}

errors::Result<pull_request::PullRequestServicePtr> GitLabPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGitLab& section) {
  auto ca = env.ConfigMapData(section.ca_ref ? &*section.ca_ref : nullptr);
  if (!ca) {
    return errors::Fail(errors::Wrap(ca.error(), "error fetching CA certificates from ConfigMap"));
  }
  auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
  if (!token) return errors::Fail(errors::Wrap(token.error(), "error fetching Secret token"));
  // Labels and the pull request state are handed to the service here; this builder does no
  // filtering itself.
  auto service = pull_request::NewGitLabService(
      std::move(*token), section.api, section.project, section.labels, section.pull_request_state,
      env.config->scm_root_ca_path, section.insecure, ca->value_or(""));
  // Passes the factory's error on without a prefix, unlike the provider builder.
  if (!service) return std::unexpected(service.error());
  return pull_request::PullRequestServicePtr(std::move(*service));
}

}  // namespace vuvedu::applicationset::generators
