// The server side of a websocket: a handler takes its request's connection over and then reads
// and writes messages on it for as long as it likes.
//
//   mux->Handle("/echo", [](const httpserver::Request& r, httpserver::Response& w) {
//     auto ws = httpserver::UpgradeWebSocket(r, w, {});
//     if (!ws) return;                        // `w` holds the refusal (400, 403)
//     while (auto m = (*ws)->Read()) {
//       if (!(*ws)->WriteText(m->data)) break;
//     }
//   });                                       // the connection closes when the handler returns
//
// Messages are read one at a time, when the handler asks (nothing is queued for a reader that
// does not read); writes wait until the message has gone out. Read may run on one thread while
// WriteText, Ping and Close run on others; writes are sent in the order they were made. The
// connection ends when the handler returns (after a close message when none was sent), when the
// server closes, or, when the server shuts down, with a close message "going away" (1001).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::httpserver {

struct UpgradeOptions {
  // How long the opening handshake may take.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(2)};
};

class WebSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };

  virtual ~WebSocket() = default;
  // The next data message. Fails once the connection has ended; CloseCode then tells how.
  virtual errors::Result<Message> Read() = 0;
  // Sends a text message.
  virtual errors::Status WriteText(std::string data) = 0;
  // Sends a ping control message with `payload`.
  virtual errors::Status Ping(std::string payload) = 0;
  // Sends a close message with `code` (once) and ends the connection. Idempotent.
  virtual void Close(int code = 1000) = 0;
  // The code of the peer's close message once Read failed on it; 1006 (abnormal closure) when
  // the connection ended without one; 0 while it is open.
  virtual int CloseCode() const = 0;
};

// Upgrades the request's connection. A request that is not a websocket handshake is refused
// with 400 "Bad Request", one whose Origin header names another host than its Host header with
// 403 "Forbidden" (an absent Origin is accepted); no subprotocol is chosen and no compression
// offered. On refusal `response` holds the answer and the error says why.
errors::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& request,
                                                            Response& response,
                                                            const UpgradeOptions& options = {});

}  // namespace vuvedu::httpserver
