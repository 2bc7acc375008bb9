// The API services of one server and their registration on its gRPC registry.
#pragma once

#include <memory>
#include <string>

#include "util/context/context.h"
#include "util/grpc/server.h"

namespace vuvedu::session {
class SessionManager;
class UserStateStorage;
}  // namespace vuvedu::session
namespace vuvedu::rbac {
class Enforcer;
class RBACPolicyEnforcer;
}  // namespace vuvedu::rbac

namespace vuvedu::server {

namespace application {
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
namespace settings {
class Server;
}
namespace version {
class Server;
}

class VuveDUServer;
class Authenticator;

// One implementation per API service that this server serves; a service not listed here is
// answered Unimplemented for every method.
struct VuveDUServiceSet {
  std::shared_ptr<application::Server> application_service;
  std::shared_ptr<project::Server> project_service;
  std::shared_ptr<settings::Server> settings_service;
  std::shared_ptr<version::Server> version_service;
  std::shared_ptr<session::Server> session_service;
  std::shared_ptr<account::Server> account_service;
  // Sessions: revoked tokens and login failures, the session manager, the enforcer the
  // account service asks, and the authentication step of every call.
  std::shared_ptr<::vuvedu::session::UserStateStorage> user_state;
  std::shared_ptr<::vuvedu::session::SessionManager> session_mgr;
  std::shared_ptr<rbac::Enforcer> enforcer;
  std::shared_ptr<rbac::RBACPolicyEnforcer> policy_enforcer;
  std::shared_ptr<Authenticator> authenticator;
};

// Builds the services from the server's parts and registers them on server.registry(), behind
// the interceptor chain: the access-token check first (when the server has a token), then the
// translation of Kubernetes errors into gRPC codes and the recovery from a failing handler.
// Every remaining method of the API gets a handler that answers Unimplemented naming it.
// The revoked-token watcher and resync run until `ctx` ends.
std::shared_ptr<VuveDUServiceSet> NewServiceSet(
    VuveDUServer& server, const context::Context& ctx = context::Background());

// Refuses (Unauthenticated) every call whose metadata `apiclient::kAccessTokenKey` is not
// `token`.
grpc::ServerInterceptor AccessTokenInterceptor(std::string token);

// Answers every method of the API's services that `registry` has no handler for with
// Unimplemented "method <Method> of <package.Service> is not implemented".
void RegisterUnimplemented(grpc::Registry& registry);

}  // namespace vuvedu::server
