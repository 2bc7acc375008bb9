// How WebSocket::Dial hands a connection to the unit of its kind (plain or TLS); internal to
// the websocket files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kube/rest.h"
#include "platform/kube/transport.h"
#include "platform/kube/websocket.h"

namespace vuvedu::kube::websocket_internal {

// Shuts a socket down when `ctx` ends while a dial runs on it: its connection, TLS handshake
// and upgrade block on the socket, and a server that takes the connection and sends nothing
// would hold them for ever. Disarm (or the destructor) before the socket is closed: after it
// the context's end touches nothing.
class ShutdownOnDone {
 public:
  ShutdownOnDone(const context::Context& ctx, int fd);
  ~ShutdownOnDone() { Disarm(); }
  ShutdownOnDone(const ShutdownOnDone&) = delete;
  ShutdownOnDone& operator=(const ShutdownOnDone&) = delete;
  void Disarm();

 private:
  struct Shared {
    std::mutex mu;
    int fd = -1;
  };
  const context::Context& ctx_;
  std::shared_ptr<Shared> shared_;
  context::Context::OnDoneHandle handle_ = 0;
  bool armed_ = true;
};

// Where and how to connect, worked out by WebSocket::Dial.
struct DialTarget {
  const ServerAddress& addr;
  const RestConfig& config;
  const RequestCredentials& creds;
  std::string target;       // request path with query
  std::string host_header;  // host:port
  const std::vector<std::string>& protocols;
  // The dial ends with it.
  const context::Context& ctx;
  // Set once the socket is connected; Open disarms it before the connection may go.
  mutable ShutdownOnDone* watchdog = nullptr;
};

// The two connection kinds, each in its own unit.
errors::Result<std::unique_ptr<WebSocket>> DialPlain(const DialTarget& t);
errors::Result<std::unique_ptr<WebSocket>> DialTls(const DialTarget& t);

}  // namespace vuvedu::kube::websocket_internal
