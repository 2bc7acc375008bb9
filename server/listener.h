// The server's listening sockets and what Listen hands to Run.
//
//   auto main = server::StartListener("localhost", 0);   // retried when the port is busy
//   if (!main) return main.error();
//   int port = (*main)->Port();                           // the port the system chose
//
// A Listener owns a bound, listening TCP socket and nothing else: the connection multiplexer
// that Run starts takes its descriptor over and accepts on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::server {

class Listener {
 public:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int Port() const { return port_; }
  // The socket, -1 once closed or handed over.
  int Fd() const { return fd_; }
  // Hands the socket to its new owner, who closes it; the listener is then closed.
  int Release();
  errors::Status Close();

 private:
  int fd_;
  int port_;
};

// The sockets of one server: the API port and the metrics port. Each is null once closed. (The
// REST gateway needs no connection of its own: it calls the services in process.)
struct Listeners {
  std::unique_ptr<Listener> main;
  std::unique_ptr<Listener> metrics;

  // Closes `main`, then `metrics`, skipping those already gone and clearing each after it
  // closed; the first failure is returned at once.
  errors::Status Close();
};

// The retry schedule of every listen: 5 tries, 500 ms apart, each pause lengthened at random by
// up to a tenth.
inline constexpr int kListenTries = 5;
inline constexpr std::chrono::milliseconds kListenRetryPause{500};

// Listens on "host:port" (a host name is resolved, its first address used; an empty host means
// every interface; port 0 lets the system choose). A failure is retried on the schedule above;
// after the fifth the error of the last try is returned ("listen tcp <host:port>: <cause>").
errors::Result<std::unique_ptr<Listener>> StartListener(const std::string& host, int port);

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace vuvedu::server
