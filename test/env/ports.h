// Ports for tests that run beside many others on one machine.
//
//   testenv::RefusedPort refused;                 // bound, never listening
//   Dial("127.0.0.1", refused.port());            // refused for as long as `refused` lives
//
//   testenv::SilentPort silent;                   // listening, never reading
//   Dial("127.0.0.1", silent.port());             // connects, and never gets an answer
//
//   int port = testenv::PortForAServer(ip);       // for a program that will listen on it
//
//   EXPECT_FALSE(testenv::ListeningHere(port));   // this process has closed its listener
//
// A port that the kernel picked (bind to port 0) and that the test closed again is back in the
// kernel's range of ephemeral ports: any connection of any process may get it as its local
// port a moment later, or another test its next port 0. So a port meant to refuse is kept bound,
// and a port handed to another program comes from below that range.
#pragma once

#include <cstdint>

namespace vuvedu::testenv {

// A loopback port that refuses connections while the object lives: bound, not listening, so
// no other socket can take it.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose connections the kernel completes (its backlog) and that nothing ever
// reads or answers while the object lives, as a server that takes connections and never
// answers.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of the IPv4 address `ip` (network order; default 127.0.0.1) that nothing is bound to
// now, chosen at random below the kernel's ephemeral range (from /proc, 32768 when unknown), so
// that no connection takes it as its local port before a program listens on it. Another test
// may still choose the same one: callers retry with a new port when their program cannot listen.
// 0 when `ip` is not an address of this machine.
int PortForAServer(uint32_t ip = 0x0100007f);

// Whether this process listens on TCP `port`: a listening socket of that port in
// /proc/net/tcp{,6} whose inode is one of this process's descriptors. Asking with a client would
// also see whoever took the port since it was freed: on a busy machine, another test.
bool ListeningHere(int port);

}  // namespace vuvedu::testenv
