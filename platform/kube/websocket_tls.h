// A websocket connection's transport over TLS. Internal to the websocket files (and the fake API
// server of the tests, which serves its TLS connections through it).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "platform/kube/websocket_stream.h"

namespace vuvedu::kube::websocket_internal {

class TlsStream : public ByteStream {
 public:
  // The stream keeps `tls` alive; its handshake is left to the caller (`stream()`).
  TlsStream(std::shared_ptr<boost::asio::ssl::context> tls, boost::asio::ip::tcp::socket socket);

  boost::beast::ssl_stream<boost::asio::ip::tcp::socket>& stream() { return stream_; }

  boost::asio::any_io_executor executor() override;
  std::size_t Read(boost::asio::mutable_buffer into, ErrorCode& ec) override;
  std::size_t Write(const std::vector<boost::asio::const_buffer>& from, ErrorCode& ec) override;
  void AsyncRead(boost::asio::mutable_buffer into, IoHandler done) override;
  void AsyncWrite(std::vector<boost::asio::const_buffer> from, IoHandler done) override;
  void Teardown(boost::beast::role_type role, ErrorCode& ec) override;
  void AsyncTeardown(boost::beast::role_type role, DoneHandler done) override;
  void CloseSocket() override;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the stream that refers to it
  boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace vuvedu::kube::websocket_internal
