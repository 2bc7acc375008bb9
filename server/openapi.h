// The OpenAPI (2.0) document of the REST gateway, made from the method tables: every REST route
// of `methods` with its parameters (path variables, the body, and the query parameters that
// the gateway reads into the remaining scalar fields), its answer (a stream's as the
// {"result": ...} lines it is sent in) and the definitions of the records involved, named by
// their record tables.
//
//   std::string doc = OpenAPIDocument(APIMethods());
#pragma once

#include <span>
#include <string>

#include "util/grpc/message.h"

namespace vuvedu::server {

std::string OpenAPIDocument(std::span<const grpc::MethodInfo> methods);

}  // namespace vuvedu::server
