// Name resolution and connection set-up for the websocket transports. Internal to the
// websocket files.
#pragma once

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/kube/websocket_dial.h"

namespace vuvedu::kube::websocket_internal {

inline errors::Result<boost::asio::ip::tcp::resolver::results_type> Resolve(
    boost::asio::io_context& io, const DialTarget& t) {
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(t.addr.host, t.addr.port, ec);
  if (ec) return errors::Fail("dial tcp {}: {}", t.host_header, ec.message());
  return endpoints;
}

// Keeps the connection out of the programs this process starts.
inline void CloseOnExec(boost::asio::ip::tcp::socket& socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace vuvedu::kube::websocket_internal
