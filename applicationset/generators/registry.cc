/*
 * Builds the registry in three layers, from the plain generators up. Each layer starts as a copy
 * of the plain one and gets a Matrix and a Merge made over the layer below, so the lower layer
 * must be complete first.
 */
#include "applicationset/generators/registry.h"

#include "applicationset/generators/cluster.h"
#include "applicationset/generators/cluster_decision.h"
#include "applicationset/generators/git.h"
#include "applicationset/generators/list.h"
#include "applicationset/generators/matrix.h"
#include "applicationset/generators/merge.h"
#include "applicationset/generators/plugin.h"
#include "applicationset/generators/pull_request.h"
#include "applicationset/generators/scm_provider.h"

namespace vuvedu::applicationset::generators {

Registry GetGenerators(const GeneratorDeps& deps) {
  Registry leaf{
      {"List", NewListGenerator()},
      {"Clusters", NewClusterGenerator(deps.ctx, deps.client, deps.namespace_)},
      {"Git", NewGitGenerator(deps.repos, deps.namespace_)},
      {"SCMProvider", NewSCMProviderGenerator(deps.client, deps.scm_config)},
      {"ClusterDecisionResource",
       NewDuckTypeGenerator(deps.ctx, deps.dynamic_client, deps.kube_client, deps.namespace_,
                            deps.cluster_informer)},
      {"PullRequest", NewPullRequestGenerator(deps.client, deps.scm_config)},
      {"Plugin", NewPluginGenerator(deps.client, deps.namespace_)},
  };
  // Copies the generator pointers, so the layers share the same plain generators.
  Registry nested = leaf;
  // Over `leaf`, which has no Matrix or Merge, so nesting ends here: Matrix over Merge over List
  // resolves, a third combining level does not.
  nested["Matrix"] = NewMatrixGenerator(leaf);
  nested["Merge"] = NewMergeGenerator(leaf);
  Registry top = leaf;
  top["Matrix"] = NewMatrixGenerator(nested);
  top["Merge"] = NewMergeGenerator(nested);
  return top;
}

}  // namespace vuvedu::applicationset::generators
