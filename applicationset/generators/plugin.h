// The Plugin generator: parameter sets computed by an outside HTTP service
// (applicationset/services/plugin), named by a config map of the service's namespace.
//
//   generators:
//   - plugin:
//       configMapRef: {name: my-plugin}
//       input: {parameters: {env: prod}}
//
//   # the config map "my-plugin"
//   data:
//     baseUrl: http://my-plugin.vorncd.svc:4355
//     token: "$plugin.my-plugin.token"   # key of "vuvedu-secret"; "$secret:key" names a secret
//     requestTimeout: "60"              # seconds; absent or 0: 30
//
// Each object the plugin answers is one parameter set (flattened in flat mode), with the input
// parameters under "generator" -> "input" -> "parameters" and the entry's `values`.
#pragma once

#include <memory>
#include <string>

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

// Reads the config map and the token's secret through `client` from `namespace_`. Errors,
// outermost: "error getting plugin from generator: %w" (around "error fetching ConfigMap: %w" -
// the read's error, "baseUrl not found in ConfigMap", "token not found in ConfigMap" -, "error
// fetching Secret token: %w", "error set requestTimeout : %w", "error initializing plugin
// client: %w"), "error listing params: %w", "error generating params: %w". Requeue: the
// entry's `requeueAfterSeconds`, else 30 minutes.
GeneratorPtr NewPluginGenerator(std::shared_ptr<kube::DynamicClient> client,
                                std::string namespace_);

}  // namespace vuvedu::applicationset::generators
