// A TCP listener on loopback that stands in for a pod's port: every read is answered with a tag
// followed by what was read, so a test can tell which "pod" a forwarded connection reached.
//
//   fakekube::TcpEcho pod("redis:");
//   server.api().MapPort("default", "redis", 6379, pod.port());
//   EXPECT_EQ(fakekube::Exchange(local_port, "ping", 10), "redis:ping");
#pragma once

#include <cstddef>
#include <string>
#include <thread>

namespace vuvedu::fakekube {

class TcpEcho {
 public:
  explicit TcpEcho(std::string tag = "echo:");
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;
  ~TcpEcho();
  int port() const { return port_; }

 private:
  std::string tag_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends `message` to 127.0.0.1:port and returns what comes back, until `want` bytes arrived, the
// peer closed or 5 s passed; empty when nothing listens there.
std::string Exchange(int port, const std::string& message, size_t want);

}  // namespace vuvedu::fakekube
