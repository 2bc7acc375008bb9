// Where the multiplexer's gRPC connections go: into the gRPC server, which serves them with
// grpc++'s callback API. Internal to server/.
#pragma once

#include <memory>

#include "server/net.h"

namespace vuvedu::grpc {
class Server;
}

namespace vuvedu::server {

// A plain TCP connection is given to `server` as it is (its socket and the bytes read from it);
// a TLS connection is decrypted here and relayed to `server` over a local socket pair, on `io`.
Sink GRPCSink(std::shared_ptr<IOThread> io, std::shared_ptr<grpc::Server> server);

}  // namespace vuvedu::server
