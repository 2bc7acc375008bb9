// A reverse proxy: answers a request by sending it on to another server through an HTTP
// transport and passing that server's answer back.
//
//   auto transport = std::make_shared<http::CurlTransport>(http::CurlOptions{});
//   httpserver::ReverseProxy proxy(transport, [](http::Request& out) {
//     out.url = "http://127.0.0.1:8080" + out.url;   // out.url arrives as the path and query
//   });
//   mux->Handle("/backend/", [&proxy](const auto& req, auto& res) {
//     proxy.ServeHTTP(context::Background(), req, res);
//   });
//
// Headers that belong to one connection (Connection and the headers it names, Keep-Alive,
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade) and the framing headers (Content-Length, Expect, Host) are not passed on in either
// direction; the transport and the server write their own. The request and the answer travel
// whole (no streaming), within the transport's and the server's body limits.
#pragma once

#include <functional>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/httpserver/httpserver.h"

namespace vuvedu::httpserver {

// Removes the connection and framing headers listed above from `header`.
void DropHopByHopHeaders(http::Header& header);

class ReverseProxy {
 public:
  // Rewrites the outgoing request before it is sent. It arrives with the incoming method, the
  // incoming target (path and query) as its URL, the incoming headers less the dropped ones
  // and the incoming body; the director must at least make the URL absolute.
  using Director = std::function<void(http::Request& out)>;
  // Answers a request whose forwarding failed (the transport's error). The default logs
  // "http: proxy error: <error>" at error level and answers 502 with an empty body.
  using ErrorHandler = std::function<void(const errors::Error& err, Response& response)>;

  ReverseProxy(http::RoundTripperPtr transport, Director director, ErrorHandler on_error = {});

  // Forwards `request` and writes the answer into `response`. `ctx` bounds the forwarding.
  // `rewrite`, when given, changes the outgoing request of this call before the proxy's own
  // director runs (so the director has the last word); headers it sets reach the server even
  // when the incoming Connection header names them.
  void ServeHTTP(const context::Context& ctx, const Request& request, Response& response,
                 const Director& rewrite = {}) const;

 private:
  http::RoundTripperPtr transport_;
  Director director_;
  ErrorHandler on_error_;
};

}  // namespace vuvedu::httpserver
