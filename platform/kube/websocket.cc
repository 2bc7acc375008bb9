/*
 * Opens websocket connections with the address and credentials of a Transport, in plain or over
 * TLS by its scheme, and provides a guard that shuts a socket down when a context ends.
 */
#include "platform/kube/websocket.h"

#include <sys/socket.h>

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
      addr, transport.config(), *creds, addr.prefix + path, addr.host + ":" + addr.port, protocols,
      ctx};
  auto ws =
      addr.scheme == "http" ? websocket_internal::DialPlain(t) : websocket_internal::DialTls(t);
  // Whatever error the dial gave, an ended context is reported as the cause.
  if (!ws && ctx.Done()) {
    return errors::Fail(errors::Error::Wrap(
        fmt::format("dial tcp {}: no answer before the end of the wait", t.host_header),
        *ctx.Err()));
  }
  return ws;
}

namespace websocket_internal {

ShutdownOnDone::ShutdownOnDone(const context::Context& ctx, int fd)
    : ctx_(ctx), shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  // The callback shares ownership of the state instead of pointing to the guard, so it may outlive
  // the guard.
  handle_ = ctx_.OnDone([shared = shared_] {
    std::lock_guard lock(shared->mu);
    if (shared->fd >= 0) ::shutdown(shared->fd, SHUT_RDWR);
  });
}

void ShutdownOnDone::Disarm() {
  if (!armed_) return;
  armed_ = false;
  {
    std::lock_guard lock(shared_->mu);
    // Once this is -1, a late callback cannot shut down another socket that has been given the
    // same number.
    shared_->fd = -1;
  }
  ctx_.RemoveOnDone(handle_);
}

}  // namespace websocket_internal

}  // namespace vuvedu::kube
