// The generators whose sources this program does not reach yet: Git repositories, hosting
// services (SCM providers and pull requests), cluster-decision resources and plugins. The
// registry holds them from the start so that an entry of these kinds fails with a clear error
// instead of yielding nothing; each is replaced by its real generator, in a file of its own,
// with the same constructor.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"
#include "applicationset/generators/scm_config.h"
#include "util/context/context.h"

namespace vuvedu::settings {
class ClusterInformer;
}
namespace vuvedu::applicationset::services {
class Repos;
}

namespace vuvedu::applicationset::generators {

// "the Git generator is not available yet".
GeneratorPtr NewGitGenerator(std::shared_ptr<services::Repos> repos, std::string namespace_);
// ErrSCMProvidersDisabled() when the configuration switches providers off, else "the SCM
// provider generator is not available yet".
GeneratorPtr NewSCMProviderGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);
// As the SCM provider generator: "the pull request generator is not available yet".
GeneratorPtr NewPullRequestGenerator(std::shared_ptr<kube::DynamicClient> client,
                                     SCMConfig scm_config);
// "the cluster decision resource generator is not available yet".
GeneratorPtr NewDuckTypeGenerator(context::Context ctx,
                                  std::shared_ptr<kube::DynamicClient> dynamic_client,
                                  std::shared_ptr<kube::DynamicClient> kube_client,
                                  std::string namespace_,
                                  const settings::ClusterInformer* cluster_informer);
// "the plugin generator is not available yet".
GeneratorPtr NewPluginGenerator(std::shared_ptr<kube::DynamicClient> client,
                                std::string namespace_);

}  // namespace vuvedu::applicationset::generators
