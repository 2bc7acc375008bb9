// The ClusterDecisionResource generator: clusters chosen by an outside placement controller,
// which writes its decisions into the status of a resource of any kind. A config map of the
// service's namespace names the resource and the keys to read:
//
//   # the config map "placement-cm"
//   data:
//     apiVersion: placement.example.com/v1   # group/version (the group must not be empty)
//     kind: placementdecisions               # the resource name the API serves it under
//     statusListKey: decisions               # absent or empty: "clusters"
//     matchKey: clusterName                  # the decision key that names a cluster
//
//   generators:
//   - clusterDecisionResource:
//       configMapRef: placement-cm
//       labelSelector: {matchLabels: {placement: web}}   # or `name`: exactly one of the two
//       values: {tier: front}                           # stored as written, never rendered
//
// Every decision whose match-key value names a known cluster (by name only; the local cluster
// is "in-cluster") gives one set: "name" and "server" of the cluster, then every key of the
// decision as text (Go's %v), then the `values` ("values.<name>", or a map under "values" in
// text-template mode). A status list that is not a list, or a decision that is not an object,
// is skipped with a warning naming the resource.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"
#include "util/context/context.h"

namespace vuvedu::settings {
class ClusterInformer;
}

namespace vuvedu::applicationset::generators {

// Lists the decision resources through `dynamic_client` and reads the config map through
// `kube_client`, both in `namespace_` under `ctx`; the clusters come from `cluster_informer`
// (null: the local cluster alone). Errors: "error listing clusters: %w", "error reading
// configMapRef: %w", "there is a problem with the apiVersion, kind or resourceName provided",
// "there is a problem with the definition of the ClusterDecisionResource generator", "failed to
// get dynamic resources: %w", "no clusterDecisionResources found". Requeue: the entry's
// `requeueAfterSeconds`, else GetDefaultRequeueAfter().
GeneratorPtr NewDuckTypeGenerator(context::Context ctx,
                                  std::shared_ptr<kube::DynamicClient> dynamic_client,
                                  std::shared_ptr<kube::DynamicClient> kube_client,
                                  std::string namespace_,
                                  const settings::ClusterInformer* cluster_informer);

}  // namespace vuvedu::applicationset::generators
