// The extra headers of the `header` flag ("Name: value" entries) in the two forms the client
// needs: HTTP headers for the login client and call metadata for gRPC calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::apiclient {

// Splits each entry at its first colon, which must follow at least one character; the value is
// everything after it, untrimmed. Names take the canonical header form ("x-foo" ->
// "X-Foo"); repeated names keep all values in order. Error: "additional headers must be
// colon(:)-separated: <entry>".
errors::Result<http::Header> ParseHeaders(const std::vector<std::string>& entries);

// The same split, with names lower-cased as call metadata names are; one pair per entry, in
// order.
errors::Result<std::vector<std::pair<std::string, std::string>>> ParseGRPCHeaders(
    const std::vector<std::string>& entries);

}  // namespace vuvedu::apiclient
