// A small HTTP/1.1 server with a path multiplexer, for the endpoints a process serves beside
// its main API (metrics, health checks, profiling).
//
//   auto mux = std::make_shared<httpserver::ServeMux>();
//   mux->Handle("/healthz", [](const httpserver::Request&, httpserver::Response& w) {
//     w.body = "ok\n";
//   });
//   httpserver::Server server("127.0.0.1:0", mux);
//   if (auto st = server.Start(); !st) ...   // listens, then serves on threads of its own
//   std::string where = server.address();     // "127.0.0.1:41234"
//   server.Close();                           // stops listening and drops every connection
//
// Handlers run on the server's threads, several at once; a handler that throws answers 500.
// Connections stay open between requests (keep-alive) and close after 60 s without one.
// Request bodies above 1 MiB are refused with 413.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::httpserver {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  http::Header header;
  std::string body;
};

struct Response {
  int status = 200;
  http::Header header;  // "Content-Type" defaults to "text/plain; charset=utf-8" when a body is set
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

// Chooses a handler by the request's path. A pattern is an exact path ("/metrics") or, when it
// ends in "/", a subtree ("/debug/pprof/" serves that path and every path below it); the
// longest matching pattern wins. Paths nothing matches answer 404 "404 page not found".
class ServeMux {
 public:
  // Registers a handler; a pattern registered twice keeps the later handler.
  void Handle(std::string pattern, Handler handler);
  void Serve(const Request& request, Response& response) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

class Server {
 public:
  // `address` is "host:port" or ":port" (every interface); port 0 takes a free one.
  Server(std::string address, std::shared_ptr<const ServeMux> mux);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts serving. Fails when the address does not parse or cannot be bound
  // ("listen tcp <address>: <cause>"), or when the server was started before.
  errors::Status Start();
  // Stops listening, closes every connection and waits for running handlers. Idempotent.
  void Close();
  // The bound address ("127.0.0.1:41234") once started; the configured address before.
  std::string address() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vuvedu::httpserver
