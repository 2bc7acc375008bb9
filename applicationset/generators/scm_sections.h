// How the SCM provider and pull request generators turn one section of a generator entry into a
// provider or a service. The generators (scm_provider.h, pull_request.h) check that providers are
// on and the section's address allowed, pick the first present section in their own order, and
// call the builder of that section below; the builder reads what the section names (tokens, CA
// certificates) through the SectionEnv and makes the host's provider or service.
//
//   errors::Result<scm_provider::SCMProviderServicePtr> GitlabSCMProvider(
//       const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGitlab& section) {
//     auto ca = env.ConfigMapData(section.ca_ref ? &*section.ca_ref : nullptr);
//     if (!ca) return errors::Fail(errors::Wrap(ca.error(),
//                                               "error fetching CA certificates from ConfigMap"));
//     auto token = env.SecretRef(section.token_ref ? &*section.token_ref : nullptr);
//     ...
//   }
//
// Each builder wraps its failures in its section's own words (the generator adds its prefix).
// Builders run on the generating task; the env's pointers outlive the call.
#pragma once

#include <optional>
#include <string>

#include "applicationset/generators/scm_config.h"
#include "applicationset/services/pull_request/types.h"
#include "applicationset/services/scm_provider/types.h"
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::applicationset::generators {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace scm_provider = ::vuvedu::applicationset::services::scm_provider;
namespace pull_request = ::vuvedu::applicationset::services::pull_request;

// What a builder works with: the generation's context, the cluster client that reads secrets and
// config maps, the application set being generated and the SCM configuration.
struct SectionEnv {
  context::Context ctx;
  const kube::DynamicClient* client = nullptr;
  const v1alpha1::ApplicationSet* appset = nullptr;
  const SCMConfig* config = nullptr;

  // The text of a referenced secret key in the set's namespace, honouring the configuration's
  // strict mode; "" without a reference (anonymous access). Errors: utils::GetSecretRef's.
  errors::Result<std::string> SecretRef(const v1alpha1::SecretRef* ref) const;
  // The bytes of a referenced config map key in the set's namespace; nullopt without a
  // reference. Errors: utils::GetConfigMapData's.
  errors::Result<std::optional<std::string>> ConfigMapData(
      const v1alpha1::ConfigMapKeyRef* ref) const;
};

// --- SCM providers, in the generator's order of sections ---------------------------------------
errors::Result<scm_provider::SCMProviderServicePtr> GithubSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGithub& section);
errors::Result<scm_provider::SCMProviderServicePtr> GitlabSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGitlab& section);
errors::Result<scm_provider::SCMProviderServicePtr> GiteaSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorGitea& section);
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketServerSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorBitbucketServer& section);
errors::Result<scm_provider::SCMProviderServicePtr> AzureDevOpsSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorAzureDevOps& section);
errors::Result<scm_provider::SCMProviderServicePtr> BitbucketCloudSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorBitbucket& section);
errors::Result<scm_provider::SCMProviderServicePtr> AWSCodeCommitSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorAWSCodeCommit& section);

// --- Pull request services, in the generator's order of sections ------------------------------
errors::Result<pull_request::PullRequestServicePtr> GithubPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGithub& section);
errors::Result<pull_request::PullRequestServicePtr> GitLabPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGitLab& section);
errors::Result<pull_request::PullRequestServicePtr> GiteaPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorGitea& section);
errors::Result<pull_request::PullRequestServicePtr> BitbucketServerPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorBitbucketServer& section);
errors::Result<pull_request::PullRequestServicePtr> BitbucketCloudPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorBitbucket& section);
errors::Result<pull_request::PullRequestServicePtr> AzureDevOpsPullRequestService(
    const SectionEnv& env, const v1alpha1::PullRequestGeneratorAzureDevOps& section);

}  // namespace vuvedu::applicationset::generators
