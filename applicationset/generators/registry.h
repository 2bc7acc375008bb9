// The generator registry of one request: every generator under its section name, at three
// levels, so that a top-level Matrix or Merge may hold Matrix or Merge children whose own
// children are plain generators.
//
//   auto registry = generators::GetGenerators({.ctx = call_ctx,
//                                              .client = client,
//                                              .kube_client = client,
//                                              .namespace_ = "vorncd",
//                                              .repos = repos,
//                                              .dynamic_client = client,
//                                              .scm_config = scm,
//                                              .cluster_informer = &clusters});
//   auto apps = template_::GenerateApplications(entry, appset, registry, render, client.get());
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

// What the generators are made with. Pointers and shared parts must outlive the registry.
struct GeneratorDeps {
  // The request's context: generators that call out stop with it.
  context::Context ctx;
  // The cluster: secrets and config maps (Cluster, SCM provider, pull request, plugin).
  std::shared_ptr<kube::DynamicClient> client;
  // The typed client of the core kinds (cluster decision resources).
  std::shared_ptr<kube::DynamicClient> kube_client;
  // The service's namespace: cluster secrets, plugin config maps, projects.
  std::string namespace_;
  // The repository file service of the Git generator (may be null: Git entries then fail).
  std::shared_ptr<services::Repos> repos;
  // Resources of any kind (cluster decision resources).
  std::shared_ptr<kube::DynamicClient> dynamic_client;
  SCMConfig scm_config;
  // The stored clusters (cluster decision resources; may be null).
  const settings::ClusterInformer* cluster_informer = nullptr;
};

// The top-level registry: List, Clusters, Git, SCMProvider, ClusterDecisionResource,
// PullRequest and Plugin (made once and shared by the three levels), with Matrix and Merge over
// the nested level, whose Matrix and Merge are over the plain generators alone.
Registry GetGenerators(const GeneratorDeps& deps);

}  // namespace vuvedu::applicationset::generators
