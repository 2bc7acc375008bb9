// The Cluster generator: one parameter set per cluster secret of the service's namespace, and
// the local cluster unless the entry's selector narrows the choice.
//
//   generators:
//   - clusters:
//       selector: {matchLabels: {env: prod}}   # any label or expression: no local cluster
//       values: {revision: "{{metadata.labels.branch}}"}
//
// A set holds "name", "nameNormalized" (utils::SanitizeName), "server" and "project" from the
// secret's data, and its labels and annotations: under "metadata" as maps in text-template mode,
// as "metadata.labels.<key>" / "metadata.annotations.<key>" in flat mode. The local cluster's
// set is "in-cluster" at utils::kInClusterServer with no metadata. With `flatList` the result is
// one set whose "clusters" lists them all.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"
#include "util/context/context.h"

namespace vuvedu::applicationset::generators {

// Lists the secrets through `client` in `namespace_` under `ctx` (the request's). Errors:
// "error getting cluster secrets: %w" (around "error converting label selector: %w" or the
// list's own error), "error appending templated values for cluster: %w", "error appending
// templated values for local cluster: %w". Requeue: never.
GeneratorPtr NewClusterGenerator(context::Context ctx, std::shared_ptr<kube::DynamicClient> client,
                                 std::string namespace_);

}  // namespace vuvedu::applicationset::generators
