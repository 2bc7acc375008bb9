// The API services of one server and their registration on its gRPC registry.
#pragma once

#include <memory>
#include <string>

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

// One implementation per API service that this server serves; a service not listed here is
// answered Unimplemented for every method.
struct VuveDUServiceSet {
  std::shared_ptr<application::Server> application_service;
  std::shared_ptr<project::Server> project_service;
  std::shared_ptr<settings::Server> settings_service;
  std::shared_ptr<version::Server> version_service;
};

// Builds the services from the server's parts and registers them on server.registry(), behind
// the interceptor chain: the access-token check first (when the server has a token), then the
// translation of Kubernetes errors into gRPC codes and the recovery from a failing handler.
// Every remaining method of the API gets a handler that answers Unimplemented naming it.
std::shared_ptr<VuveDUServiceSet> NewServiceSet(VuveDUServer& server);

// Refuses (Unauthenticated) every call whose metadata `apiclient::kAccessTokenKey` is not
// `token`.
grpc::ServerInterceptor AccessTokenInterceptor(std::string token);

// Answers every method of the API's services that `registry` has no handler for with
// Unimplemented "method <Method> of <package.Service> is not implemented".
void RegisterUnimplemented(grpc::Registry& registry);

}  // namespace vuvedu::server
