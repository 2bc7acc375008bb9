// A websocket connection's transport over plain TCP. Internal to the websocket files (and the
// fake API server of the tests, which serves its connections through it).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/kube/websocket_stream.h"

namespace vuvedu::kube::websocket_internal {

class PlainStream : public ByteStream {
 public:
  explicit PlainStream(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor executor() override;
  std::size_t Read(boost::asio::mutable_buffer into, ErrorCode& ec) override;
  std::size_t Write(const std::vector<boost::asio::const_buffer>& from, ErrorCode& ec) override;
  void AsyncRead(boost::asio::mutable_buffer into, IoHandler done) override;
  void AsyncWrite(std::vector<boost::asio::const_buffer> from, IoHandler done) override;
  void Teardown(boost::beast::role_type role, ErrorCode& ec) override;
  void AsyncTeardown(boost::beast::role_type role, DoneHandler done) override;
  void CloseSocket() override;

  // The socket itself, for servers that hand an accepted connection on (to gRPC, or into TLS).
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vuvedu::kube::websocket_internal
