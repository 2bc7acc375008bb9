// The websocket upgrade of a connected transport.
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/kube/rest.h"
#include "platform/kube/websocket_conn.h"

namespace vuvedu::kube::websocket_internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Builds the header's list form: {"a", "b"} becomes "a, b", and an empty list an empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

errors::Status Connection::Handshake(const DialTarget& t) {
  // The stream keeps the decorator, so it captures copies: the target's references need not
  // outlive the dial.
  ws_.set_option(websocket::stream_base::decorator(
      [headers = t.creds.headers, protocols = t.protocols](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.insert(k, v);
        req.set(http::field::sec_websocket_protocol, Join(protocols));
      }));
  websocket::response_type res;
  beast::error_code ec;
  // The asynchronous handshake keeps the answer of a refused upgrade, whose body says why.
  ws_.async_handshake(res, t.host_header, t.target, [&ec](beast::error_code e) { ec = e; });
  io_->run();
  // run() returns when the handshake has used up the work and leaves the context stopped; without
  // restart() the connection's thread would return from run() at once.
  io_->restart();
  if (ec) {
    // A refusal such as 404 becomes the API error built from its body. A 101 that still failed
    // gets the general message below.
    if (res.result_int() != 0 && res.result_int() != 101) {
      return errors::Fail(ErrorOfResponse(res.result_int(), res.body(), "GET"));
    }
    return errors::Fail("websocket: unable to upgrade connection: {}", ec.message());
  }
  // A missing header gives an empty string, which is rejected like any other name that was not
  // offered.
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (std::find(t.protocols.begin(), t.protocols.end(), chosen) == t.protocols.end()) {
    return errors::Fail("websocket: the server chose no supported protocol (offered {})",
                        Join(t.protocols));
  }
  protocol_ = chosen;
  return {};
}

errors::Result<std::unique_ptr<WebSocket>> Open(std::shared_ptr<boost::asio::io_context> io,
                                                std::unique_ptr<ByteStream> stream,
                                                const DialTarget& t) {
  auto conn = std::make_unique<Connection>(std::move(io), std::move(stream));
  auto st = conn->Handshake(t);
  // Must come before the error return: that destroys the connection and closes the socket, whose
  // descriptor number could then be reused while the watchdog still refers to it.
  if (t.watchdog) t.watchdog->Disarm();
  if (!st) return std::unexpected(st.error());
  conn->Start();
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace vuvedu::kube::websocket_internal
