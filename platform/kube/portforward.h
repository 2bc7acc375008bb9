// Port forwarding to a pod over the websocket protocol portforward.k8s.io (SPDY is not
// supported).
//
//   auto forward = kube::PortForwarder::Start(ctx, rest, "ns", "redis-0", 6379);
//   int port = (*forward)->LocalPort();     // 127.0.0.1:port now reaches the pod's 6379
//
// Every connection accepted on the local port opens its own websocket to the pod. The
// forwarder runs until Stop, its destruction or the end of `ctx`.
//
// A websocket that the API server does not answer is given up after the connection's silence
// limit (RestConfig::idle_timeout, else the transport's), and its local connection closed. Once
// one went unanswered, the dials after it share what is left of that limit (none once it has
// passed: they fail at once), until one is answered or the silence has lasted twice the limit:
// a client that retries through the forward is not held a whole limit per attempt by a cluster
// that says nothing, and a forward that lives long tries again later. Unanswered() tells since
// when and why, so that a client of the forward can say what its own failure comes from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/rest.h"

namespace vuvedu::kube {

class PortForwarder {
 public:
  // Listens on `address`:`local_port` (0 = a free port) and returns once connections are
  // accepted. Fails when the address cannot be bound.
  static errors::Result<std::unique_ptr<PortForwarder>> Start(const context::Context& ctx,
                                                              std::shared_ptr<RestClient> rest,
                                                              std::string ns, std::string pod,
                                                              int pod_port, int local_port = 0,
                                                              std::string address = "127.0.0.1");
  ~PortForwarder();

  int LocalPort() const { return local_port_; }
  // Stops accepting and closes every forwarded connection. Idempotent.
  void Stop();
  // The last error of a forwarded connection ("" when none), for diagnostics.
  std::string LastError() const;

  // Since when the API server has left the forward's websockets unanswered (their dial failed
  // without an answer: refused, silent, reset; or one is still waiting for its answer), and the
  // last such failure; nullopt while it answers.
  struct Silence {
    std::chrono::steady_clock::time_point since;
    errors::Error error;
  };
  std::optional<Silence> Unanswered() const;

 private:
  PortForwarder() = default;
  void AcceptLoop();
  void Forward(int fd);
  // The end of a connection's thread: its socket closed and forgotten.
  void Finished(int fd);

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<RestClient> rest_;
  std::string ns_;
  std::string pod_;
  int pod_port_ = 0;
  int local_port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  // Each connection runs on a detached thread (forwarders may live as long as the process, and
  // a thread that ended is not left unjoined); Stop waits until none runs.
  std::condition_variable idle_;
  int connections_ = 0;
  std::vector<int> fds_;
  std::string last_error_;
  std::optional<Silence> silence_;
  // When the dials still waiting for their answer began.
  std::multiset<std::chrono::steady_clock::time_point> dialling_;
};

}  // namespace vuvedu::kube
