// A small HTTP/1.1 server on loopback for tests that need a peer speaking plain HTTP. Each
// connection carries one request; the handler writes the whole response itself (so it may
// stream, or misbehave on purpose), then the connection closes.
//
//   loopback::Server server([](const loopback::Request& req, loopback::Conn& conn) {
//     conn.Write(loopback::Response(200, "application/json", "{}"));
//   });
//   ASSERT_TRUE(server.Start());
//   std::string url = "http://" + server.address() + "/path";
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::loopback {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names lower-cased; last value of a name
  std::string body;
};

// The writing side of a connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // False once the peer has gone or the server stops.
  virtual bool Write(std::string_view bytes) = 0;
  // True once the server stops (handlers that stream should end).
  virtual bool Stopping() const = 0;
};

using Handler = std::function<void(const Request&, Conn&)>;

struct ServerOptions {
  // Serve HTTPS with this certificate (PEM) and key instead of plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 and a free port and serves on threads of its own.
  errors::Status Start();
  // Closes the listener and every open connection, and waits for the handlers to return.
  void Stop();
  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole response with a Content-Length: status line, content type, `extra` headers
// ("Name: value" lines without line ends), body.
std::string Response(int status, std::string_view content_type, std::string_view body,
                     std::initializer_list<std::string_view> extra = {});

// "application/x-www-form-urlencoded" fields, decoded.
std::map<std::string, std::string> ParseForm(std::string_view body);

}  // namespace vuvedu::loopback
