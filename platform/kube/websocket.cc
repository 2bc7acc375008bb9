#include "platform/kube/websocket.h"

#include "platform/kube/websocket_dial.h"

namespace vuvedu::kube {

errors::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(
    const context::Context& ctx, Transport& transport, const std::string& path,
    const std::vector<std::string>& protocols) {
  const ServerAddress& addr = transport.address();
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto creds = transport.Credentials(ctx);
  if (!creds) return std::unexpected(creds.error());
  websocket_internal::DialTarget t{
      addr, transport.config(), *creds, addr.prefix + path, addr.host + ":" + addr.port, protocols};
  if (addr.scheme == "http") return websocket_internal::DialPlain(t);
  return websocket_internal::DialTls(t);
}

}  // namespace vuvedu::kube
