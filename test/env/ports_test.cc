/*
 * Checks the port helpers against the machine's real network stack: a held port must refuse
 * connections and a second bind, and a port meant for a server must lie below the range the kernel
 * reports.
 */
#include "test/env/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vuvedu::testenv {
namespace {

// errno of a connection to 127.0.0.1:`port`, 0 when it was taken.
int ConnectErrno(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before the close, which may change errno.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(PortsTest, ARefusedPortRefusesAndCannotBeTaken) {
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  EXPECT_EQ(ConnectErrno(refused.port()), ECONNREFUSED);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(refused.port()));
  // Binding alone reserves the port, although nothing listens on it.
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

TEST(PortsTest, APortForAServerComesFromBelowTheEphemeralRange) {
  // Remains 32768, the fallback of PortForAServer too, if the file cannot be opened.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int port = PortForAServer();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, low);
  // An address reserved for documentation, so the first bind fails.
  EXPECT_EQ(PortForAServer(inet_addr("192.0.2.1")), 0);  // not this machine's
}

}  // namespace
}  // namespace vuvedu::testenv
