// A backend for tests of code that forwards HTTP requests: a server on loopback that records
// every request it receives and answers with what it received, as JSON.
//
//   testecho::EchoServer backend;
//   ... forward a request to backend.url() + "/api/x" ...
//   auto seen = backend.Last();            // method, target, every header value, body
//   backend.Hold();                        // answers wait until Release() (a silent backend)
//
// The answer body: {"method": ..., "target": ..., "headers": {"<name>": ["<value>", ...]},
// "body": ...}, header names as the client wrote them, with status 200 unless set_status
// says otherwise.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/http/http.h"

namespace vuvedu::httpserver {
class Server;
}

namespace vuvedu::testecho {

struct Seen {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
};

class EchoServer {
 public:
  // Listens on 127.0.0.1 and a free port.
  EchoServer();
  // Releases held answers and stops.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::vector<Seen> Requests() const;
  std::optional<Seen> Last() const;
  size_t Count() const;

  // The status of later answers.
  void set_status(int status);
  // Later answers wait until Release.
  void Hold();
  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace vuvedu::testecho
