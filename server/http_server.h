// The HTTP side of the API port (and the whole of the metrics port): one Beast HTTP/1.1 server
// behind the connection multiplexer, with a router of path patterns. Internal to server/ and to
// the route handlers that later parts of the server add (it carries Beast types).
//
// Adding a route (the REST gateway, gRPC-web, the health check, the user interface...) is one
// call on the router the server owns, before Run starts serving:
//
//   server.router().Handle("/healthz", [&](HTTPRequest& req) {
//     return TextResponse(req, boost::beast::http::status::ok, "ok\n");
//   });
//
// A handler runs on a thread of its own for the duration of its request and may block; the
// connection itself is read and written on the server's one I/O thread, so an idle keep-alive
// connection holds no thread. Every request first passes the access-token check when the
// server has one (see RequireAccessToken).
#pragma once

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "server/net.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::server {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;
// Answers one request.
using HTTPHandler = std::function<HTTPResponse(HTTPRequest& request)>;

// A plain-text response to `request` (same HTTP version).
HTTPResponse TextResponse(const HTTPRequest& request, boost::beast::http::status status,
                          std::string body);

// Path patterns to handlers. A pattern ending in "/" serves its whole subtree, any other
// pattern its exact path; the longest matching pattern wins; no match answers 404 "404 page not
// found". Safe to add routes while serving.
class HTTPRouter {
 public:
  void Handle(std::string pattern, HTTPHandler handler);
  HTTPResponse Serve(HTTPRequest& request) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, HTTPHandler, std::greater<>> routes_;  // longest first within a prefix
};

// Wraps `next` so that requests whose header kAccessTokenKey (pkg/apiclient) is not `token`
// are answered 401 and go no further. An empty token lets every request through.
HTTPHandler RequireAccessToken(std::string token, HTTPHandler next);

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  // `max_body_bytes` bounds a request's body.
  HTTPServer(std::shared_ptr<IOThread> io, HTTPHandler handler, std::size_t max_body_bytes);

  // The multiplexer's route into this server.
  Sink AsSink();
  // Serves one connection, `head` already read from it.
  void ServeConn(std::unique_ptr<ByteStream> stream, std::string head);

  // Serves until Shutdown or Close (then ServerClosed()). With a listening socket (taken over)
  // it accepts connections on it as well.
  errors::Status Serve(int listener_fd = -1);
  // Stops accepting, closes idle connections and waits until the requests in flight have been
  // answered (each connection closes after its answer); the context's error when it ends
  // first. Idempotent.
  errors::Status Shutdown(const context::Context& ctx);
  // Closes everything at once.
  void Close();

  class Session;

 private:
  friend class Session;
  void Accept();
  void Ended(const std::shared_ptr<Session>& session);

  std::shared_ptr<IOThread> io_;
  HTTPHandler handler_;
  std::size_t max_body_bytes_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;  // I/O thread only
  std::atomic<int> open_sessions_{0};
  std::atomic<bool> shutting_down_{false};
  ServeEnd end_;
};

}  // namespace vuvedu::server
