// Identifiers that are URLs (repository URLs, cluster addresses) travel in REST paths with
// their "/" and ":" escaped, so that each stays one path segment. The HTTP router works on the
// path as received, so the segment reaches the request field still escaped; this step of the
// unary gRPC chain decodes it before the handler sees it.
//
//   registry.AddInterceptor(Bug21955WorkaroundInterceptor());   // outermost unary step
//
// Fields decoded, one per request type: RepoCredsQuery.url, RepoCredsDeleteRequest.url,
// RepoAppsQuery.repo, RepoQuery.repo, RepoAppDetailsQuery.source.repoURL,
// RepoUpdateRequest.repo.repo, ClusterQuery.id.value and ClusterUpdateRequest.id.value (the
// last four only when the enclosing message is present). Decoding is that of a URL query
// component ("+" is a space).
#pragma once

#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

// Reads the request of a call to one of the methods whose request is one of the eight types
// above, decodes its field and puts it back for the handler. A field holding a bad escape (a
// "%" not followed by two hexadecimal digits) ends the call with that error and the handler
// is not called. Other methods pass untouched.
grpc::ServerInterceptor Bug21955WorkaroundInterceptor();

// Decodes a URL query component: "%XX" to its byte, "+" to a space. Fails with
// `invalid URL escape "%zz"` on a "%" not followed by two hexadecimal digits.
errors::Result<std::string> QueryUnescapeStrict(std::string_view text);

}  // namespace vuvedu::server
