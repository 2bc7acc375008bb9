/*
 * Listens on a local IPv4 port and carries each accepted connection to a pod port over its own
 * WebSocket to the API server. One thread accepts, and each connection gets a detached thread plus
 * a reader for the opposite direction. The lock guards the open sockets, the connection count, the
 * last error and the record of dials without an answer. That record is shared so that new
 * connections do not each wait the full time for a dead server. Stop cancels the context and waits
 * until every connection has finished.
 */
#include "platform/kube/portforward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kube/status.h"
#include "platform/kube/websocket.h"
#include "util/http/http.h"

namespace vuvedu::kube {

errors::Result<std::unique_ptr<PortForwarder>> PortForwarder::Start(
    const context::Context& ctx, std::shared_ptr<RestClient> rest, std::string ns, std::string pod,
    int pod_port, int local_port, std::string address) {
  if (pod_port <= 0 || pod_port > 65535) return errors::Fail("invalid pod port {}", pod_port);
  std::unique_ptr<PortForwarder> f(new PortForwarder());
  // A child context lets Stop end this forwarder alone, while cancelling the caller's context ends
  // it as well.
  auto [child, cancel] = context::WithCancel(ctx);
  f->ctx_ = child;
  f->cancel_ = cancel;
  f->rest_ = std::move(rest);
  f->ns_ = std::move(ns);
  f->pod_ = std::move(pod);
  f->pod_port_ = pod_port;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(local_port));
  // inet_pton accepts only numeric addresses, so this one name is translated first.
  if (address == "localhost") address = "127.0.0.1";
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return errors::Fail("unable to listen on {}: not an IPv4 address", address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return errors::Fail("unable to listen on {}:{}: {}", address, local_port, std::strerror(err));
  }
  // With local port 0 the kernel picks a free port, and getsockname reads back which one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  f->listen_fd_ = fd;
  f->local_port_ = ntohs(sa.sin_port);
  // Started last, because the loop reads listen_fd_ at once. The raw pointer stays valid since the
  // destructor joins this thread through Stop.
  f->acceptor_ = std::thread([raw = f.get()] { raw->AcceptLoop(); });
  return f;
}

PortForwarder::~PortForwarder() { Stop(); }

// Only the first call does the work; a later one returns at once. The acceptor is joined before
// the sockets are shut down, so no new connection can appear after that pass.
void PortForwarder::Stop() {
  if (stopping_.exchange(true)) return;
  cancel_();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  // Shut down and not closed: this wakes the connection's thread, which still uses the descriptor
  // and closes it in Finished.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return connections_ == 0; });
}

std::string PortForwarder::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

std::optional<PortForwarder::Silence> PortForwarder::Unanswered() const {
  std::lock_guard lock(mu_);
  // A recorded silence wins. Otherwise the oldest dial still running is reported, which is the
  // first element because the set is sorted by time.
  if (silence_ || dialling_.empty()) return silence_;
  return Silence{.since = *dialling_.begin(),
                 .error = errors::Error(fmt::format(
                     "the port forward to pod {}/{} has had no answer from the API server at {}",
                     ns_, pod_, rest_->config().host))};
}

void PortForwarder::AcceptLoop() {
  while (!stopping_ && !ctx_.Done()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop can go unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The connection is counted before its thread starts, so Stop cannot miss it. Detached threads
    // cannot be joined, and the count takes the place of that.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    ++connections_;
    std::thread([this, fd] {
      Forward(fd);
      Finished(fd);
    }).detach();
  }
}

// Works out how long it may wait, dials, then copies data both ways until one side ends. It only
// shuts fd down; closing is left to Finished.
void PortForwarder::Forward(int fd) {
  // Takes mu_, so it must not be called while that lock is held.
  auto fail = [&](std::string message) {
    std::lock_guard lock(mu_);
    last_error_ = std::move(message);
  };
  std::string path = rest_->Get()
                         .Namespace(ns_)
                         .Resource("pods")
                         .Name(pod_)
                         .SubResource("portforward")
                         .Param("ports", std::to_string(pod_port_))
                         .URLPath();
  const RestConfig& config = rest_->config();
  const auto limit =
      config.idle_timeout.count() > 0
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.idle_timeout)
          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(http::kIdleTimeout);
  const auto dialled = std::chrono::steady_clock::now();
  auto budget = limit;
  {
    std::lock_guard lock(mu_);
    // A silence that has lasted twice the limit is tried again: the cluster may be back.
    if (silence_ && dialled - silence_->since >= 2 * limit) silence_.reset();
    // The wait is counted from the first silent dial. With a limit of 30 s and a silence since 0
    // s, a connection at 10 s may wait 20 s, one at 40 s fails without dialling, and one at 60 s
    // clears the record and gets the full 30 s.
    if (silence_) budget = std::max(silence_->since + limit - dialled, decltype(limit)::zero());
  }
  if (budget.count() <= 0) {
    fail(fmt::format("the API server at {} did not answer the port forwards before this one",
                     config.host));
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  auto [dial_ctx, end_dial] =
      context::WithTimeout(ctx_, std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
  std::multiset<std::chrono::steady_clock::time_point>::iterator pending;
  {
    std::lock_guard lock(mu_);
    // Two dials can start at the same instant, so the iterator is kept to erase exactly this
    // entry.
    pending = dialling_.insert(dialled);
  }
  auto ws = WebSocket::Dial(dial_ctx, *rest_->transport(), path, {"portforward.k8s.io"});
  end_dial();
  {
    std::lock_guard lock(mu_);
    dialling_.erase(pending);
  }
  if (!ws) {
    fail(ws.error().message());
    // An answer that refused the upgrade (an unknown pod, a forbidden forward) is an answer.
    if (!ctx_.Done() && !IsAPIError(ws.error())) {
      std::lock_guard lock(mu_);
      // Keeps the old start time and replaces only the error, so that repeated failures do not
      // extend the waiting period.
      if (silence_) {
        silence_->error = ws.error();
      } else {
        silence_ = Silence{.since = dialled, .error = ws.error()};
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    silence_.reset();
  }
  // The server first names the port on the data and the error channel.
  std::thread reader;
  // The reader captures this and other locals by reference, so it has to be joined before the
  // function returns.
  std::atomic<bool> remote_done{false};
  reader = std::thread([&] {
    int port_headers = 0;
    while (true) {
      auto message = (*ws)->Recv(ctx_);
      if (!message || !*message) break;
      const std::string& m = **message;
      if (m.empty()) continue;
      uint8_t channel = static_cast<uint8_t>(m[0]);
      // The two opening messages are one channel byte and a two-byte port number. They must not
      // reach the client; after both, a message of three bytes is ordinary data.
      if (port_headers < 2 && m.size() == 3) {
        ++port_headers;
        continue;
      }
      if (channel == 0) {
        const char* data = m.data() + 1;
        size_t left = m.size() - 1;
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed client
        // into an error instead of a SIGPIPE that could end the process.
        while (left > 0) {
          ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
          if (n <= 0) break;
          data += n;
          left -= n;
        }
      } else if (channel == 1 && m.size() > 1) {
        fail(fmt::format("an error occurred forwarding {} -> {}: {}", local_port_, pod_port_,
                         m.substr(1)));
        break;
      }
    }
    remote_done = true;
    ::shutdown(fd, SHUT_RDWR);
  });
  char buf[32768];
  buf[0] = 0;  // data channel of the first (only) port
  while (!remote_done && !ctx_.Done()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready == 0) continue;
    if (ready < 0) break;
    // Reads behind the channel byte, so 5 bytes from the client go out as a message of 6. Zero
    // means the client has closed its side.
    ssize_t n = ::recv(fd, buf + 1, sizeof buf - 1, 0);
    if (n <= 0) break;
    if (!(*ws)->Send(std::string(buf, n + 1))) break;
  }
  (*ws)->Close();
  reader.join();
}

void PortForwarder::Finished(int fd) {
  std::lock_guard lock(mu_);
  // Removed from the list and closed under one lock, so Stop cannot shut down a descriptor number
  // that has since been reused.
  std::erase(fds_, fd);
  ::close(fd);
  --connections_;
  // Under the lock: Stop cannot see the count and destroy this before the unlock.
  idle_.notify_all();
}

}  // namespace vuvedu::kube
