// The generators whose sources this program does not reach yet: hosting services (SCM providers
// and pull requests). The registry holds them from the start so that an entry of these kinds
// fails with a clear error instead of yielding nothing; each is replaced by its real generator,
// in a file of its own, with the same constructor.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"
#include "applicationset/generators/scm_config.h"
#include "util/context/context.h"

namespace vuvedu::applicationset::generators {

// ErrSCMProvidersDisabled() when the configuration switches providers off, else "the SCM
// provider generator is not available yet".
GeneratorPtr NewSCMProviderGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);
// As the SCM provider generator: "the pull request generator is not available yet".
GeneratorPtr NewPullRequestGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);

}  // namespace vuvedu::applicationset::generators
