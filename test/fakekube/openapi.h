// The OpenAPI v2 document the fake serves at /openapi/v2: the built-in Kubernetes types compiled
// into the program, as JSON or in the protobuf form kubectl asks for.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vuvedu::fakekube {

// The content type of the protobuf answer (clients ask with "...spec.v2@v1.0+protobuf", which
// is not a valid media type to answer with).
inline constexpr char kOpenAPIV2ProtobufType[] =
    "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";

// The JSON text of the document.
const std::string& OpenAPIV2JSON();
// The document in its protobuf encoding (made once, on first use).
const std::string& OpenAPIV2Protobuf();

// Encodes an OpenAPI v2 document (swagger, info, definitions; paths are written empty) as the
// protobuf message clients read. Extensions ("x-...") travel as named values holding their JSON
// text (which is also YAML).
std::string EncodeOpenAPIV2(const nlohmann::json& document);

}  // namespace vuvedu::fakekube
