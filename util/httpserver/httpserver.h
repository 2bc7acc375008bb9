// The HTTP/1.1 server of the program's processes, with a path multiplexer: the endpoints a
// process serves beside its main API (metrics, health checks, profiling) and the HTTP side of
// the API server's port.
//
// On an address of its own:
//
//   auto mux = std::make_shared<httpserver::ServeMux>();
//   mux->Handle("/healthz", [](const httpserver::Request&, httpserver::Response& w) {
//     w.body = "ok\n";
//   });
//   httpserver::Server server("127.0.0.1:0", mux);
//   if (auto st = server.Start(); !st) ...   // listens, then serves on a thread of its own
//   std::string where = server.address();     // "127.0.0.1:41234"
//   server.Close();                           // stops listening and drops every connection
//
// Behind a connection multiplexer, on an I/O thread shared with it (see serving.h): the
// multiplexer hands each connection over with ServeConn, Serve blocks until Shutdown or Close.
//
// Connections are read and written on the one I/O thread, so an idle keep-alive connection
// holds no thread; each request's handler runs on a thread of its own and may block. A handler
// that throws answers 500. Connections close after 60 s spent waiting for a request (or for
// the peer to take an answer). Request bodies above the limit (1 MiB unless set, and set per
// path where a route needs more or less) answer 413; headers above 1 MiB, or with one name or
// value above 65,533 bytes, answer 431; requests that do not parse (a malformed Content-Length,
// say) answer 400. Each closes the connection.
//
// An answer is sent whole when the handler returns, unless the handler streams it: each
// Response::Flush sends what was written so far (status and header first, then the body in
// chunks), and the connection closes after the last chunk:
//
//   mux->Handle("/events", [](const httpserver::Request& r, httpserver::Response& w) {
//     w.header["Content-Type"] = {"application/json"};
//     while (!r.context.Done()) {            // ends when the peer goes away
//       w.body = NextEvent(r.context);
//       if (!w.Flush()) return;
//     }
//   });
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::kube::websocket_internal {
class ByteStream;
}  // namespace vuvedu::kube::websocket_internal

namespace vuvedu::httpserver {

class IOThread;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target up to "?", still escaped as sent
  std::string query;   // after "?", without it
  http::Header header;
  std::string body;
  // Ends when the server closes or shuts down, and, once the answer streams, when the peer
  // goes away. Background() for a request made by hand.
  context::Context context;
};

struct Response;
// Sends what a response holds so far; see Response::Flush.
using Flusher = std::function<errors::Status(Response&)>;
class WebSocket;
struct UpgradeOptions;
// Takes the connection over for a websocket (see websocket.h).
using Upgrader =
    std::function<errors::Result<std::unique_ptr<WebSocket>>(const UpgradeOptions& options)>;

struct Response {
  int status = 200;
  // "Content-Type" defaults to "text/plain; charset=utf-8" (with "X-Content-Type-Options:
  // nosniff") when a body is set.
  http::Header header;
  std::string body;

  // Sends the answer so far while the handler goes on: the first call sends the status and the
  // header (which cannot change afterwards), and every call sends what `body` holds and
  // empties it. The answer then travels in chunks and the connection closes after it. Fails
  // once the peer has gone or the server closed, and for a response that no server serves.
  errors::Status Flush() {
    if (!flusher) return errors::Fail("the response cannot be streamed");
    return flusher(*this);
  }
  // How Flush sends, set by the server. A layer that changes the body on its way out
  // (compression) replaces it with one that transforms the body and calls the one it replaced.
  Flusher flusher;
  // How UpgradeWebSocket (websocket.h) takes the connection over, set by the server.
  Upgrader upgrader;
};

using Handler = std::function<void(const Request&, Response&)>;

// Chooses a handler by the request's path. A pattern is an exact path ("/metrics") or, when it
// ends in "/", a subtree ("/debug/pprof/" serves that path and every path below it); the
// longest matching pattern wins. Paths nothing matches answer 404 "404 page not found".
// Routes may be added while requests are served.
class ServeMux {
 public:
  // Registers a handler; a pattern registered twice keeps the later handler.
  void Handle(std::string pattern, Handler handler);
  void Serve(const Request& request, Response& response) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

struct Options {
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // Request paths (the target up to "?", as sent) whose bodies have a limit of their own, above
  // or below max_body_bytes.
  std::map<std::string, std::size_t, std::less<>> max_body_bytes_by_path;
};

class Server {
 public:
  // Serves `mux` (or `handler`) on `address`, "host:port" or ":port" (every interface); port 0
  // takes a free one. Start listens.
  Server(std::string address, std::shared_ptr<const ServeMux> mux, Options options = {});
  Server(std::string address, Handler handler, Options options = {});
  // Serves `handler` on `io` for connections handed in with ServeConn, and those accepted on
  // the listening socket given to Serve.
  Server(std::shared_ptr<IOThread> io, Handler handler, Options options = {});
  // Closes; handlers still running are waited for.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and starts serving. Fails when the address does not parse or cannot
  // be bound ("listen tcp <address>: <cause>"), or when the server was started or closed before.
  errors::Status Start();
  // The bound address ("127.0.0.1:41234") once started; the configured address before.
  std::string address() const;

  // Serves one connection, `head` already read from it.
  void ServeConn(std::unique_ptr<kube::websocket_internal::ByteStream> stream, std::string head);
  // Serves until Shutdown or Close (then ServerClosed()) or an accept failure (its error). With
  // a listening socket (`listener_fd`, taken over) it accepts connections on it as well.
  errors::Status Serve(int listener_fd = -1);
  // Takes the listening socket `listener_fd` over and accepts on it from now on (closing it
  // at once when Shutdown or Close came first); Serve() then waits for the end. Error: the
  // socket cannot be taken over ("serve: <cause>"; it is closed).
  errors::Status Listen(int listener_fd);

  // Stops accepting, closes idle connections and waits until the requests in flight have been
  // answered (each connection closes after its answer); the context's error when it ends
  // first. Idempotent.
  errors::Status Shutdown(const context::Context& ctx);
  // Stops listening, closes every connection at once (the requests' contexts end) and waits
  // for handlers still running (not when called from one of them). Idempotent.
  void Close();
  // Close, waiting for the handlers only until `ctx` ends: a handler still running then goes on
  // on its own thread, holding what of the server it uses, and its answer goes nowhere. For a
  // time limit that must hold even against a handler that never returns; what else the
  // handler uses must outlive it. Close (and the destructor) return at once afterwards.
  void CloseWithin(const context::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vuvedu::httpserver
