// Identifiers that are URLs (repository URLs, cluster addresses) travel in REST paths with
// their "/" and ":" escaped, so that each stays one path segment. For such paths the REST
// gateway routes on the path as received (RoutesOnEscapedPath), so the segment reaches the
// request field still escaped; this step of the unary gRPC chain decodes it before the
// handler sees it.
//
//   registry.AddInterceptor(Bug21955WorkaroundInterceptor());   // outermost unary step
//
// Fields decoded, one per request type: RepoCredsQuery.url, RepoCredsDeleteRequest.url,
// RepoAppsQuery.repo, RepoQuery.repo, RepoAppDetailsQuery.source.repoURL,
// RepoUpdateRequest.repo.repo, ClusterQuery.id.value and ClusterUpdateRequest.id.value (the
// last four only when the enclosing message is present). Decoding is that of a URL query
// component ("+" is a space, http::QueryUnescapeStrict).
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

// Whether the REST gateway takes the variables of `raw_path` (a request path as received) as
// they stand rather than decoded: the path is not the standard escaping of its decoded form (it
// escapes a "/", a ":" or the like) and it matches one of the patterns of the identifiers
// above, anywhere in it: "/api/v1/clusters/[^/]+", "/api/v1/repositories/[^/]+",
// "/api/v1/repocreds/[^/]+", "/api/v1/repositories/[^/]+/apps",
// "/api/v1/repositories/[^/]+/apps/[^/]+", "/settings/clusters/[^/]+".
bool RoutesOnEscapedPath(std::string_view raw_path);

// Decodes the "%XX" escapes of a path segment ("+" stays, a "%" without two hexadecimal digits
// stays as it is).
std::string PathUnescape(std::string_view segment);

}  // namespace vuvedu::server
