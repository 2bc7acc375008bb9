// How a connection of the HTTP server is handed to the websocket that takes it over
// (httpserver.cc and websocket.cc). Internal to util/httpserver.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>

#include "platform/kube/websocket_stream.h"
#include "util/httpserver/websocket.h"

namespace vuvedu::httpserver::internal {

// The websocket as its connection sees it; called on the I/O thread.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  // The server shuts down: a close message "going away", then the connection ends.
  virtual void GoingAway() = 0;
  // The handler returned: a close message unless one was sent, then the connection ends.
  virtual void HandlerEnded() = 0;
  // The connection was closed under the websocket.
  virtual void ConnectionClosed() = 0;
};

// The connection being taken over.
struct Takeover {
  kube::websocket_internal::AnyStream* stream = nullptr;  // used on the I/O thread only
  boost::asio::io_context* io = nullptr;
  // Keeps the connection alive while the websocket is.
  std::shared_ptr<void> keep;
  // Closes the connection (I/O thread).
  std::function<void()> close;
  // Tells the connection about its websocket once the handshake succeeded (I/O thread).
  std::function<void(std::shared_ptr<Upgraded>)> adopt;
};

// Runs the opening handshake on the I/O thread and waits for it (on the handler's thread).
errors::Result<std::unique_ptr<WebSocket>> Accept(
    Takeover takeover,
    std::shared_ptr<const boost::beast::http::request<boost::beast::http::string_body>> request,
    const UpgradeOptions& options);

}  // namespace vuvedu::httpserver::internal
