/*
 * Runs a tagged echo listener on a background thread and offers a one-shot client to talk to it.
 * The kernel picks the port, which is read back before the thread starts, so port() does not
 * change afterwards.
 */
#include "test/fakekube/tcp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vuvedu::fakekube {

TcpEcho::TcpEcho(std::string tag) : tag_(std::move(tag)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd_, 8);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    // Connections are served one after another; a second client waits in the backlog until the
    // first closes.
    for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(conn)) {
      char buf[1024];
      for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) {
        std::string reply = tag_ + std::string(buf, n);
        ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  });
}

// Shutdown makes the blocked accept fail on Linux, which ends the loop so that join can return. A
// client that is still connected keeps the thread in recv and delays join.
TcpEcho::~TcpEcho() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string Exchange(int port, const std::string& message, size_t want) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[1024];
    // A chunk is appended whole, so the reply can be longer than `want`.
    for (ssize_t n; reply.size() < want && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      reply.append(buf, n);
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace vuvedu::fakekube
