// A websocket connection to the API server, for the channel protocols of exec, attach and port
// forwarding (v5.channel.k8s.io, v4.channel.k8s.io, portforward.k8s.io). Every message is
// binary; its first byte names the channel.
//
// The connection uses the REST config's TLS settings and credentials. HTTP proxies are not used
// for websockets. Messages are received on a thread of the connection and queued; Send may be
// called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/transport.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

class WebSocket {
 public:
  // Opens a websocket to `path` (with its query) offering `protocols` in order of preference.
  // A refused upgrade gives the API error of the answer (NotFound for an unknown pod, ...).
  static errors::Result<std::unique_ptr<WebSocket>> Dial(const context::Context& ctx,
                                                         Transport& transport,
                                                         const std::string& path,
                                                         const std::vector<std::string>& protocols);
  virtual ~WebSocket() = default;

  // The subprotocol the server chose.
  virtual const std::string& protocol() const = 0;
  // Queues a binary message. Fails once the connection is closed.
  virtual errors::Status Send(std::string message) = 0;
  // The next message; nullopt once the peer has closed the connection. Fails when `ctx` ends.
  virtual errors::Result<std::optional<std::string>> Recv(const context::Context& ctx) = 0;
  // Sends a close frame (after the queued messages) and ends the connection. Idempotent.
  virtual void Close() = 0;
};

}  // namespace vuvedu::kube
