/*
 * Opens TCP listening sockets, trying again for a while when an attempt fails, and closes them.
 * StartListener repeats ListenOnce, which resolves the host, binds one address and reads back the
 * port the socket got. The descriptor then belongs to one Listener until Close ends it or Release
 * gives it away; an fd_ of -1 marks both states.
 */
#include "server/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace vuvedu::server {

Listener::~Listener() { Close(); }

// With fd_ at -1 the destructor's Close finds nothing to do, so the new owner keeps a working
// socket.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

errors::Status Listener::Close() {
  if (fd_ < 0) return {};
  // Released before ::close, so a failed close is not repeated later on a number the system may
  // have given to another file.
  int fd = Release();
  if (::close(fd) != 0) return errors::Fail("close listener: {}", std::strerror(errno));
  return {};
}

errors::Status Listeners::Close() {
  if (main) {
    // After a failure here `main` is still set but holds no descriptor, so a second call passes it
    // and goes on to `metrics`.
    if (auto st = main->Close(); !st) return st;
    main.reset();
  }
  if (metrics) {
    if (auto st = metrics->Close(); !st) return st;
    metrics.reset();
  }
  return {};
}

// A colon in the host marks an IPv6 address: "::1" with 80 gives "[::1]:80".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

errors::Result<std::unique_ptr<Listener>> ListenOnce(const std::string& host, int port) {
  const std::string where = JoinHostPort(host, port);
  auto fail = [&](const std::string& cause) {
    return errors::Fail("listen tcp {}: {}", where, cause);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(::gai_strerror(rc));
  // Prefer an IPv4 address: "localhost" then means 127.0.0.1, which every client tries.
  const addrinfo* pick = found;
  // Without an IPv4 entry, `pick` stays at the first address found.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return fail(std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Copied before the cleanup calls, which may change errno.
    std::string cause = std::strerror(errno);
    ::close(fd);
    ::freeaddrinfo(found);
    return fail(cause);
  }
  ::freeaddrinfo(found);
  // For port 0 the number is known only after bind, so it is read back from the socket.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::make_unique<Listener>(fd, bound_port);
}

}  // namespace

errors::Result<std::unique_ptr<Listener>> StartListener(const std::string& host, int port) {
  thread_local std::mt19937 rng(std::random_device{}());
  errors::Result<std::unique_ptr<Listener>> last = ListenOnce(host, port);
  // The first try is already made, so at most four pauses follow, each 500 ms plus 0 to 50 ms.
  for (int attempt = 1; attempt < kListenTries && !last; ++attempt) {
    std::uniform_int_distribution<int> jitter(0, static_cast<int>(kListenRetryPause.count() / 10));
    std::this_thread::sleep_for(kListenRetryPause + std::chrono::milliseconds(jitter(rng)));
    last = ListenOnce(host, port);
  }
  return last;
}

}  // namespace vuvedu::server
