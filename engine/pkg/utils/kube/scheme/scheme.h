// The built-in Kubernetes types, compiled into the program.
//
//   auto parser = scheme::StaticParser();                     // parsed once per process
//   auto type = parser->Type({"apps", "v1", "Deployment"});
//   std::string_view doc = scheme::OpenAPIDocument();         // the OpenAPI v2 form
//
// The data is the OpenAPI v2 document of Kubernetes v1.13 (definitions only), with the kinds
// and fields that later versions added and that deployments meet every day kept by hand beside
// it (newer_types.json): networking.k8s.io/v1 Ingress and IngressClass, batch/v1 CronJob,
// autoscaling/v2, policy/v1 PodDisruptionBudget, discovery.k8s.io/v1 EndpointSlice,
// apiextensions.k8s.io/v1 CustomResourceDefinition, pod ephemeral containers and topology
// spread constraints, and service ports keyed by port and protocol.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "platform/smd/openapi/openapi.h"

namespace vuvedu::engine::scheme {

// The compact OpenAPI v2 document (JSON text) the built-in types come from.
std::string_view OpenAPIDocument();

// The same document parsed, made on the first call and kept for the life of the process.
std::shared_ptr<const nlohmann::json> OpenAPIDocumentJSON();

// The parser of the built-in types: made on the first call, in a once-only initialisation that
// concurrent callers wait for, and kept for the life of the process. Where two definitions
// claim one group/version/kind, the one whose name sorts first keeps it. A failure ends the
// process with "Failed to parse schema: ..." (the data is part of the program).
std::shared_ptr<const smd::openapi::GvkParser> StaticParser();

}  // namespace vuvedu::engine::scheme
