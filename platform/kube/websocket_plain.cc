// Websocket connections over plain TCP.
#include "platform/kube/websocket_plain.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/kube/websocket_resolve.h"

namespace vuvedu::kube::websocket_internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;

PlainStream::PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

net::any_io_executor PlainStream::executor() { return socket_.get_executor(); }

std::size_t PlainStream::Read(net::mutable_buffer into, ErrorCode& ec) {
  return socket_.read_some(into, ec);
}

std::size_t PlainStream::Write(const std::vector<net::const_buffer>& from, ErrorCode& ec) {
  return socket_.write_some(from, ec);
}

void PlainStream::AsyncRead(net::mutable_buffer into, IoHandler done) {
  socket_.async_read_some(into, std::move(done));
}

void PlainStream::AsyncWrite(std::vector<net::const_buffer> from, IoHandler done) {
  // Asio copies the list of buffers, so the local vector may go; the bytes it points to must stay
  // valid until the handler runs.
  socket_.async_write_some(from, std::move(done));
}

void PlainStream::Teardown(boost::beast::role_type role, ErrorCode& ec) {
  boost::beast::websocket::teardown(role, socket_, ec);
}

void PlainStream::AsyncTeardown(boost::beast::role_type role, DoneHandler done) {
  boost::beast::websocket::async_teardown(role, socket_, std::move(done));
}

void PlainStream::CloseSocket() {
  ErrorCode ignored;
  // Closing makes pending operations finish with an error. The connection is being dropped, so a
  // failure to close changes nothing.
  socket_.close(ignored);
}

// Resolves and connects with blocking calls, then leaves the upgrade to Open, which shares this
// io_context with the socket.
errors::Result<std::unique_ptr<WebSocket>> DialPlain(const DialTarget& t) {
  auto io = std::make_shared<net::io_context>();
  auto endpoints = Resolve(*io, t);
  if (!endpoints) return std::unexpected(endpoints.error());
  tcp::socket socket(*io);
  ErrorCode ec;
  // Tries the endpoints in turn until one accepts; ec is set if none does.
  net::connect(socket, *endpoints, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  CloseOnExec(socket);
  ShutdownOnDone watchdog(t.ctx, socket.native_handle());
  // The watchdog is a local, so this pointer is good only until the function returns. Moving the
  // socket into the stream keeps the same descriptor, so the watchdog still matches it.
  t.watchdog = &watchdog;
  return Open(io, std::make_unique<PlainStream>(std::move(socket)), t);
}

}  // namespace vuvedu::kube::websocket_internal
