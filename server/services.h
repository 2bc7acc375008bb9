// The API services of one server and their registration on its gRPC registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/grpc/server.h"

namespace vuvedu::session {
class SessionManager;
class UserStateStorage;
}  // namespace vuvedu::session
namespace vuvedu::oidc {
class ClientApp;
}
namespace vuvedu::rbac {
class Enforcer;
class RBACPolicyEnforcer;
}  // namespace vuvedu::rbac
namespace vuvedu::keylock {
class KeyLock;
}
namespace vuvedu::webhook {
class VuveDUWebhookHandler;
}

namespace vuvedu::server {

namespace application {
class Server;
class TerminalHandler;
}  // namespace application
namespace applicationset {
class Server;
}
namespace account {
class Server;
}
namespace session {
class Server;
}
namespace project {
class Server;
}
namespace repository {
class Server;
}
namespace repocreds {
class Server;
}
namespace cluster {
class Server;
}
namespace certificate {
class Server;
}
namespace gpgkey {
class Server;
}
namespace notification {
class Server;
}
namespace settings {
class Server;
}
namespace version {
class Server;
}
namespace extension {
class Manager;
}

class VuveDUServer;
class ServerMetrics;
class MetricsReporter;

// The server's authentication of one call: may replace the call's context (with the caller's
// claims) and fails when the caller is not authenticated. Empty: the server has none.
using AuthenticateFunc = std::function<errors::Status(grpc::ServerCall&)>;
// A service's own authentication step, given the server's check (which may be empty).
using AuthOverride = std::function<errors::Status(grpc::ServerCall&, const AuthenticateFunc&)>;
// Whether the caller of a call is logged in.
using LoggedInFunc = std::function<bool(const context::Context&)>;
class Authenticator;

// One implementation per API service that this server serves; a service not listed here is
// answered Unimplemented for every method.
struct VuveDUServiceSet {
  std::shared_ptr<application::Server> application_service;
  // The pod terminal's handler, mounted at "/terminal".
  std::shared_ptr<application::TerminalHandler> terminal_handler;
  std::shared_ptr<applicationset::Server> applicationset_service;
  std::shared_ptr<project::Server> project_service;
  std::shared_ptr<repository::Server> repository_service;
  std::shared_ptr<repocreds::Server> repocreds_service;
  std::shared_ptr<cluster::Server> cluster_service;
  std::shared_ptr<certificate::Server> certificate_service;
  std::shared_ptr<gpgkey::Server> gpgkey_service;
  std::shared_ptr<notification::Server> notification_service;
  std::shared_ptr<settings::Server> settings_service;
  std::shared_ptr<version::Server> version_service;
  // The gRPC request metrics, registered on the server's metrics registry.
  std::shared_ptr<ServerMetrics> grpc_metrics;
  std::shared_ptr<session::Server> session_service;
  std::shared_ptr<account::Server> account_service;
  // Sessions: revoked tokens and login failures, the session manager, the enforcer the
  // account service asks, and the authentication step of every call.
  std::shared_ptr<::vuvedu::session::UserStateStorage> user_state;
  std::shared_ptr<::vuvedu::session::SessionManager> session_mgr;
  std::shared_ptr<rbac::Enforcer> enforcer;
  std::shared_ptr<rbac::RBACPolicyEnforcer> policy_enforcer;
  std::shared_ptr<Authenticator> authenticator;
  // Login outcomes and Redis requests, counted on the server's metrics.
  std::shared_ptr<MetricsReporter> metrics_reporter;
  // The single sign-on client; null unless the settings configure single sign-on.
  std::shared_ptr<::vuvedu::oidc::ClientApp> sso_client_app;
  // Proxy extensions ("/extensions/"); null unless the server option enables them.
  std::shared_ptr<extension::Manager> extension_manager;
  // One read/write lock per project name, shared by the services that change projects and
  // their applications.
  std::shared_ptr<keylock::KeyLock> project_lock;
  // The Git webhook handler, mounted at "/api/webhook", with opts().webhook_parallelism
  // workers.
  std::shared_ptr<::vuvedu::webhook::VuveDUWebhookHandler> webhook_handler;
};

// Builds the services from the server's parts and registers them on server.registry(), behind
// the two chains (streams and unary calls, outermost first):
//
//   (unary calls) escaped path segments decoded (Bug21955WorkaroundInterceptor)
//   1. request logging: one "finished call" line per call
//   2. request metrics
//   3. authentication: the access-token guard of core mode (never skipped), then the
//      service's own step where it has one (settings, version), else the server's check
//      (the Authenticator: the caller's claims into the call's context)
//   4. client version check: "vuvedu-client" ">= 1.4.0"
//   5. payload logging of every method outside PayloadLoggingExclusions()
//   6. Kubernetes errors to gRPC codes
//   7. "repository not found" to NotFound
//   8. recovery: a throwing handler answers Internal
//
// Errors travel outwards, so the outer steps log and count the codes as the inner ones
// translated them. The standard health service comes first and the reflection service last;
// every remaining method of the API gets a handler that answers Unimplemented naming it.
// The revoked-token watcher and resync run until `ctx` ends.
std::shared_ptr<VuveDUServiceSet> NewServiceSet(
    VuveDUServer& server, const context::Context& ctx = context::Background());

// What the chain is built from.
struct ChainOptions {
  std::shared_ptr<ServerMetrics> metrics;  // may be null: no request metrics
  // Core mode's access token (empty: no guard).
  std::string access_token;
  AuthenticateFunc authenticate;
  // Authentication steps of services that have their own, by "package.Service".
  std::map<std::string, AuthOverride, std::less<>> auth_overrides;
  // The per-call log line at info level at most (RequestLogInterceptor's `most_severe`).
  bool caller_reports_failures = false;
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

// Refuses (Unauthenticated) every call whose metadata `apiclient::kAccessTokenKey` is not
// `token`.
grpc::ServerInterceptor AccessTokenInterceptor(std::string token);

// Every method of the API's thirteen services, service by service in the order the REST
// gateway registers them: version, cluster, application, application set, notification,
// repository, repository credentials, session, settings, project, account, certificate,
// GnuPG key. The REST routes, the API documentation and the Unimplemented answers come from
// this one list.
const std::vector<grpc::MethodInfo>& APIMethods();

// Answers every method of APIMethods() that `registry` has no handler for with
// Unimplemented "method <Method> of <package.Service> is not implemented".
void RegisterUnimplemented(grpc::Registry& registry);

}  // namespace vuvedu::server
