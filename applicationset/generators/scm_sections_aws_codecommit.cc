// The AWS CodeCommit section of the SCM provider generator.
#include "applicationset/generators/scm_sections.h"
#include "applicationset/services/scm_provider/aws_codecommit.h"

namespace vuvedu::applicationset::generators {

// Reads no secret: env supplies only the context, and the section gives the role, region, tag
// filters and branch choice. A malformed region such as "eu-west-1.example.com/" fails at
// construction and is returned under the prefix added here.
errors::Result<scm_provider::SCMProviderServicePtr> AWSCodeCommitSCMProvider(
    const SectionEnv& env, const v1alpha1::SCMProviderGeneratorAWSCodeCommit& section) {
  auto provider = scm_provider::NewAWSCodeCommitProvider(env.ctx, section.tag_filters, section.role,
                                                         section.region, section.all_branches);
  if (!provider) {
    return errors::Fail(
        errors::Wrap(provider.error(), "error initializing AWS codecommit service"));
  }
  return scm_provider::SCMProviderServicePtr(std::move(*provider));
}

}  // namespace vuvedu::applicationset::generators
