// The short-lived HTTP server that receives the identity provider's redirect during a single
// sign-on login. It binds when made, so that a browser that answers at once finds it, serves
// each request on a thread of its own once Serve is called, and stops on Shutdown.
//
//   auto server = CallbackServer::Listen("127.0.0.1", 8085, [&](const CallbackRequest& r) {
//     return CallbackResponse{200, "<p>ok</p>"};
//   });
//   (*server)->Serve([](const std::string& err) { ... });
//   ...
//   (*server)->Shutdown(std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::commands::sso {

struct CallbackRequest {
  std::string path;
  // Query parameters and, for a form post, the form fields; the first value of each name.
  std::map<std::string, std::string> form;
};

struct CallbackResponse {
  int status = 200;
  std::string html;
};

class CallbackServer {
 public:
  using Handler = std::function<CallbackResponse(const CallbackRequest&)>;

  // Binds `host` ("127.0.0.1" or "[::1]") and `port` and listens. Errors: the socket's, as
  // "listen tcp <host>:<port>: <cause>".
  static errors::Result<std::unique_ptr<CallbackServer>> Listen(const std::string& host, int port,
                                                                Handler handler);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // The listening address, "host:port", and the port.
  std::string address() const;
  int port() const;

  // Starts accepting on a thread of its own. `on_error` is called (on that thread) when
  // accepting fails for any reason but Shutdown.
  void Serve(std::function<void(const std::string&)> on_error);

  // Stops accepting and waits up to `deadline` for requests in flight; later ones are cut off.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::commands::sso
