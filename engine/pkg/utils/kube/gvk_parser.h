// The structured-merge type of a group/version/kind: from the cluster's OpenAPI document, or
// from the built-in types compiled into the program.
//
//   auto parser = kube::NewGVKParser(openapi_document);     // once per cluster
//   auto type = kube::ResolveParseableType({"apps", "v1", "Deployment"}, parser.get());
//   if (type.IsValid()) auto typed = type.FromUnstructured(object);
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/kube/object.h"
#include "platform/smd/openapi/openapi.h"
#include "platform/smd/typed/typed.h"
#include "util/errors/errors.h"

namespace vuvedu::log {
class Logger;
}

namespace vuvedu::engine::kube {

using GVKParser = smd::openapi::GvkParser;

// The models of `models` without those that claim a group/version/kind an earlier model (in
// name order) claimed, and the group/version/kinds that were claimed twice.
smd::openapi::UniqueModels NewUniqueModels(const smd::openapi::Models& models);

// Builds the parser of a cluster's OpenAPI v2 document. Duplicated group/version/kinds are
// logged at info level ("Duplicate GVKs detected in OpenAPI schema. This could cause inaccurate
// diffs." with key "gvks") and the later models dropped. Errors: "error getting openapi data:
// ..." when the document has no definitions, "failed to create GVK parser: ..." otherwise.
// `logger` null logs on the default logger.
errors::Result<std::shared_ptr<const GVKParser>> NewGVKParser(
    std::shared_ptr<const nlohmann::json> document, log::Logger* logger = nullptr);

// The type of a group/version/kind. Without a parser, the deduced type (every map a set of
// separately owned fields). Otherwise the built-in type when the group/version/kind names one
// (through the name map copied from the first parser this process was given), else the
// parser's own type, which is invalid when the parser does not know the kind either.
smd::typed::ParseableType ResolveParseableType(const vuvedu::kube::GroupVersionKind& gvk,
                                               const GVKParser* parser);

}  // namespace vuvedu::engine::kube
