// Websocket connections over plain TCP.
#include "platform/kube/websocket_stream.h"

namespace vuvedu::kube::websocket_internal {

errors::Result<std::unique_ptr<WebSocket>> DialPlain(const DialTarget& t) {
  auto io = std::make_shared<net::io_context>();
  auto endpoints = Resolve(*io, t);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto impl = std::make_unique<WebSocketImpl<tcp::socket>>(*io);
  impl->set_io(io);
  beast::error_code ec;
  net::connect(impl->ws().next_layer(), *endpoints, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  if (auto st = Handshake(*impl, t.creds.headers, t.host_header, t.target, t.protocols); !st) {
    return std::unexpected(st.error());
  }
  impl->Start();
  return std::unique_ptr<WebSocket>(std::move(impl));
}

}  // namespace vuvedu::kube::websocket_internal
