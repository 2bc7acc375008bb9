// How WebSocket::Dial hands a connection to the unit of its kind (plain or TLS); internal to
// the websocket files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kube/rest.h"
#include "platform/kube/transport.h"
#include "platform/kube/websocket.h"

namespace vuvedu::kube::websocket_internal {

// Where and how to connect, worked out by WebSocket::Dial.
struct DialTarget {
  const ServerAddress& addr;
  const RestConfig& config;
  const RequestCredentials& creds;
  std::string target;       // request path with query
  std::string host_header;  // host:port
  const std::vector<std::string>& protocols;
};

// The two connection kinds, each in its own unit.
errors::Result<std::unique_ptr<WebSocket>> DialPlain(const DialTarget& t);
errors::Result<std::unique_ptr<WebSocket>> DialTls(const DialTarget& t);

}  // namespace vuvedu::kube::websocket_internal
