// The built-in Kubernetes types, compiled into the program.
//
//   auto parser = scheme::StaticParser();                     // parsed once per process
//   auto type = parser->Type({"apps", "v1", "Deployment"});
//   std::string_view doc = scheme::OpenAPIDocument();         // the OpenAPI v2 form
//
// The data is an OpenAPI v2 document (definitions only) generated at build time from the
// types of Kubernetes v1.30, every built-in kind and structure type of its group/versions, with
// the patch strategies and list keys of the v1.13 document where that has the field and a
// hand-kept table for newer list fields (list_strategies.json). The older beta group/versions
// that v1.30 no longer serves keep their v1.13 definitions.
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
