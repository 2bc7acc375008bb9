// The API services of one server and their registration on its gRPC registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/grpc/server.h"

namespace vuvedu::server {

namespace application {
class Server;
}
namespace project {
class Server;
}
namespace settings {
class Server;
}
namespace version {
class Server;
}

class VuveDUServer;
class ServerMetrics;

// The server's authentication of one call: may replace the call's context (with the caller's
// claims) and fails when the caller is not authenticated. Empty: the server has none.
using AuthenticateFunc = std::function<errors::Status(grpc::ServerCall&)>;
// A service's own authentication step, given the server's check (which may be empty).
using AuthOverride = std::function<errors::Status(grpc::ServerCall&, const AuthenticateFunc&)>;
// Whether the caller of a call is logged in.
using LoggedInFunc = std::function<bool(const context::Context&)>;

// One implementation per API service that this server serves; a service not listed here is
// answered Unimplemented for every method.
struct VuveDUServiceSet {
  std::shared_ptr<application::Server> application_service;
  std::shared_ptr<project::Server> project_service;
  std::shared_ptr<settings::Server> settings_service;
  std::shared_ptr<version::Server> version_service;
  // The gRPC request metrics, registered on the server's metrics registry.
  std::shared_ptr<ServerMetrics> grpc_metrics;
};

// Builds the services from the server's parts and registers them on server.registry(), behind
// the two chains (streams and unary calls, outermost first):
//
//   (unary calls) escaped path segments decoded (Bug21955WorkaroundInterceptor)
//   1. request logging: one "finished call" line per call
//   2. request metrics
//   3. authentication: the access-token guard of core mode (never skipped), then the
//      service's own step where it has one (settings, version), else the server's check
//   4. client version check: "vuvedu-client" ">= 1.4.0"
//   5. payload logging of every method outside PayloadLoggingExclusions()
//   6. Kubernetes errors to gRPC codes
//   7. "repository not found" to NotFound
//   8. recovery: a throwing handler answers Internal
//
// Errors travel outwards, so the outer steps log and count the codes as the inner ones
// translated them. The standard health service comes first and the reflection service last;
// every remaining method of the API gets a handler that answers Unimplemented naming it.
std::shared_ptr<VuveDUServiceSet> NewServiceSet(VuveDUServer& server);

// What the chain is built from.
struct ChainOptions {
  std::shared_ptr<ServerMetrics> metrics;  // may be null: no request metrics
  // Core mode's access token (empty: no guard).
  std::string access_token;
  AuthenticateFunc authenticate;
  // Authentication steps of services that have their own, by "package.Service".
  std::map<std::string, AuthOverride, std::less<>> auth_overrides;
};

// Adds the steps listed at NewServiceSet to `registry`, outermost first.
void AddInterceptorChain(grpc::Registry& registry, ChainOptions options);

// The authentication step: refuses calls without the access token (when `access_token` is not
// empty), then runs the override of the call's service ("package.Service") when there is one,
// else `authenticate` (when not empty).
grpc::ServerInterceptor AuthenticationInterceptor(
    std::string access_token, AuthenticateFunc authenticate,
    std::map<std::string, AuthOverride, std::less<>> overrides);

// Full method names whose requests carry secrets and are never payload-logged.
const std::set<std::string, std::less<>>& PayloadLoggingExclusions();

// The concurrent login limit of the session service: `count` divided by `replicas` when
// `replicas` is above 0 (integer division); 0 means no limiter at all.
int LoginRequestLimit(int count, int replicas);
// The same, from VUVEDU_MAX_CONCURRENT_LOGIN_REQUESTS_COUNT (default 50) and
// VUVEDU_API_SERVER_REPLICAS (default 1), each 0 to 2147483647.
int LoginRequestLimitFromEnv();

// Refuses (Unauthenticated) every call whose metadata `apiclient::kAccessTokenKey` is not
// `token`.
grpc::ServerInterceptor AccessTokenInterceptor(std::string token);

// Answers every method of the API's services that `registry` has no handler for with
// Unimplemented "method <Method> of <package.Service> is not implemented".
void RegisterUnimplemented(grpc::Registry& registry);

}  // namespace vuvedu::server
