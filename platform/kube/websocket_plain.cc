// Websocket connections over plain TCP.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/kube/websocket_resolve.h"
#include "platform/kube/websocket_stream.h"

namespace vuvedu::kube::websocket_internal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class PlainStream : public ByteStream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

  net::any_io_executor executor() override { return socket_.get_executor(); }
  void AsyncRead(net::mutable_buffer into, IoHandler done) override {
    socket_.async_read_some(into, std::move(done));
  }
  void AsyncWrite(std::vector<net::const_buffer> from, IoHandler done) override {
    socket_.async_write_some(from, std::move(done));
  }
  void Teardown(boost::beast::role_type role, ErrorCode& ec) override {
    boost::beast::websocket::teardown(role, socket_, ec);
  }
  void AsyncTeardown(boost::beast::role_type role, DoneHandler done) override {
    boost::beast::websocket::async_teardown(role, socket_, std::move(done));
  }
  void CloseSocket() override {
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

}  // namespace

errors::Result<std::unique_ptr<WebSocket>> DialPlain(const DialTarget& t) {
  auto io = std::make_shared<net::io_context>();
  auto endpoints = Resolve(*io, t);
  if (!endpoints) return std::unexpected(endpoints.error());
  tcp::socket socket(*io);
  ErrorCode ec;
  net::connect(socket, *endpoints, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  return Open(io, std::make_unique<PlainStream>(std::move(socket)), t);
}

}  // namespace vuvedu::kube::websocket_internal
