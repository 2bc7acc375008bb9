// Clients of configuration-management plugins: sidecar processes reached over a local socket.
// A client set remembers the socket and opens a new connection for every client it hands out;
// the caller closes it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cmpserver/apiclient/plugin.h"
#include "util/errors/errors.h"
#include "util/grpc/service_client.h"
#include "util/io/io.h"

namespace vuvedu::cmpserver::apiclient {

// A client of a plugin's service ("plugin.ConfigManagementPluginService").
using ConfigManagementPluginServiceClient = grpc::ServiceClient;

class Clientset {
 public:
  virtual ~Clientset() = default;
  // A closer for a new connection and a client over it, or the connection error unchanged.
  virtual errors::Result<std::pair<std::unique_ptr<io::Closer>, ConfigManagementPluginServiceClient>>
  NewConfigManagementPluginClient() = 0;
};

// The largest message sent or received: VUVEDU_GRPC_MAX_SIZE_MB (default 100) mebibytes, read
// once.
int MaxGRPCMessageSize();

// A client set for the plugin socket at `socket_path`.
std::unique_ptr<Clientset> NewConfigManagementPluginClientSet(std::string socket_path);

// Dials the plugin socket without transport security and waits until the channel is ready;
// unary calls and server streams are retried (3 attempts, 1 s apart, on Unavailable and
// ResourceExhausted), client streams are not. A failure is logged as "Unable to connect to
// config management plugin service with address %s" and returned.
errors::Result<grpc::Connection> NewConnection(const std::string& socket_path);

}  // namespace vuvedu::cmpserver::apiclient
