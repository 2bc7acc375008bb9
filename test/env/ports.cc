/*
 * Hands out TCP ports for tests and tells whether this process listens on one. A single helper
 * creates and binds the sockets: the two guard classes keep the descriptor open for as long as
 * they live, while PortForAServer closes it and returns just the number. The listening check opens
 * no socket; it compares this process's descriptors with the kernel's tables under /proc.
 */
#include "test/env/ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace vuvedu::testenv {
namespace {

// Binds a new socket to `ip`:`port` (0: one the kernel picks); the descriptor, or -1.
int Bound(uint32_t ip, int port, int* bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ip;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname finds the port the kernel picked for port 0. On failure bound_port is not written,
  // so a guard's port stays 0 and PortForAServer keeps its earlier result.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

int EphemeralRangeStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // The lower limit keeps half of this value at 1024 or more, clear of the privileged ports.
  if (range >> low && low > 2048) return low;
  return 32768;
}

}  // namespace

RefusedPort::RefusedPort() { fd_ = Bound(htonl(INADDR_LOOPBACK), 0, &port_); }

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

SilentPort::SilentPort() {
  fd_ = Bound(htonl(INADDR_LOOPBACK), 0, &port_);
  if (fd_ >= 0 && ::listen(fd_, 128) != 0) {
    ::close(fd_);
    // The same state as after a failed bind: port 0, and nothing for the destructor to close.
    fd_ = -1;
    port_ = 0;
  }
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

int PortForAServer(uint32_t ip) {
  int port = 0;
  int fd = Bound(ip, 0, &port);
  if (fd < 0) return 0;  // not an address of this machine
  ::close(fd);
  static std::mutex mu;
  // Shared by all threads, hence the lock around each draw.
  static std::mt19937 pick(std::random_device{}());
  static const int top = EphemeralRangeStart();
  // Both ends are inclusive: a top of 32768 gives 16384 to 32767, and 49152 gives 20000 to 49151.
  std::uniform_int_distribution<int> ports(std::min(20000, top / 2), top - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int candidate;
    {
      std::lock_guard lock(mu);
      candidate = ports(pick);
    }
    fd = Bound(ip, candidate, &port);
    if (fd >= 0) {
      ::close(fd);
      return port;
    }
  }
  return port;  // crowded: the kernel's choice, as a last resort
}

bool ListeningHere(int port) {
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "socket:[12345]" has 14 characters; 5 of them from position 8 are the inode, "12345".
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  // The tables write ports as four uppercase hex digits: 8080 becomes ":1F90".
  const std::string port_hex = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && local.ends_with(port_hex) && ours.contains(inode)) return true;
    }
  }
  return false;
}

}  // namespace vuvedu::testenv
