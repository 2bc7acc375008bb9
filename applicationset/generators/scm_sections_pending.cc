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

errors::Result<scm_provider::SCMProviderServicePtr> AWSCodeCommitSCMProvider(
    const SectionEnv&, const v1alpha1::SCMProviderGeneratorAWSCodeCommit&) {
  return NotYet("AWS CodeCommit SCM provider");
}


}  // namespace vuvedu::applicationset::generators
