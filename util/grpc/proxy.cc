/*
 * Turns an address into a connected, blocking file descriptor, directly or through a SOCKS5 proxy
 * named by the environment. `DialSocket` picks the path: Unix addresses go straight to
 * `ConnectAddr`, while host and port pairs go to `DialSocks5` if a proxy is set and `BypassProxy`
 * does not exempt the host, else to `DialTCP`. Both TCP paths end in `ConnectAddr`, which connects
 * in non-blocking mode so that the context can interrupt it. No state is kept between calls; the
 * environment is read again on each dial. Error paths close the descriptor they opened, so a
 * caller owns one only on success.
 */
#include "util/grpc/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/grpc/ascii.h"

namespace vuvedu::grpc {

using errors::Error;
using errors::Result;

namespace {

// A set but empty `upper` counts as unset and falls through to `lower`; with neither set the
// result is the empty string, so callers test only for that.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An escape needs two characters after the percent sign: "p%40x" becomes "p@x", while a cut-off
// "%4" at the end is copied as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Parses an IPv4 or IPv6 literal into 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& s) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// `cidr` must contain a slash; `BypassProxy` checks that before calling.
bool InNetwork(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto base = ParseIP(cidr.substr(0, slash));
  if (!base) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (cidr.substr(0, slash).find(':') == std::string::npos) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits are taken from the most significant end of each byte: i = 10 is bit 5 of byte 1.
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != (((*base)[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Reads `errno`, so it has to run before any other call that may change it, `close` included.
Error SysError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Waits for `fd` to be ready for `events`, bounded by the context.
errors::Status WaitFd(const context::Context& ctx, int fd, short events) {
  while (true) {
    // Polling in slices of 100 ms lets the loop look at the context between them; one long poll
    // would not notice a cancellation. A socket that is ready wins over a context that has ended,
    // because the context is checked only after an empty or interrupted poll.
    int timeout = 100;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(SysError("poll"));
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
}

Result<int> ConnectAddr(const context::Context& ctx, const sockaddr* addr, socklen_t len,
                        int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SysError("socket"));
  // The original flags are kept to be put back once connected. Non-blocking mode makes `connect`
  // return at once with EINPROGRESS, which leaves the waiting to `WaitFd` and its context.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0 && errno != EINPROGRESS) {
    Error err = SysError("connect");
    ::close(fd);
    return std::unexpected(err);
  }
  if (auto st = WaitFd(ctx, fd, POLLOUT); !st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  // Poll also reports a socket as writable when the connect has failed, so readiness alone proves
  // nothing. SO_ERROR holds the real outcome, and it is copied to `errno` because `SysError` takes
  // its text from there.
  int so_error = 0;
  socklen_t so_len = sizeof(so_error);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
  if (so_error != 0) {
    errno = so_error;
    Error err = SysError("connect");
    ::close(fd);
    return std::unexpected(err);
  }
  // Back to blocking mode: `WriteAll` and `ReadFull` treat EAGAIN as a failure and would break off
  // on a non-blocking socket.
  fcntl(fd, F_SETFL, flags);
  // TCP_NODELAY is a TCP option, so Unix sockets skip it. It sends small writes without waiting
  // for earlier data to be acknowledged.
  if (family != AF_UNIX) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

Result<int> DialTCP(const context::Context& ctx, const std::string& host,
                    const std::string& port) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. The addresses are tried one after another in the resolver's
  // order, and the first that connects wins; if all fail, the caller sees the error of the last
  // one.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return errors::Fail("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  Error last("dial tcp: no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectAddr(ctx, ai->ai_addr, ai->ai_addrlen, ai->ai_family);
    if (fd) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = Error(fmt::format("dial tcp {}:{}: {}", host, port, fd.error().message()));
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so `off` moves on by what was accepted; a signal
    // merely repeats the call.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

// Returns true only with exactly `len` bytes in `buf`. End of stream before that is a failure, the
// same as a read error.
bool ReadFull(int fd, unsigned char* buf, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::read(fd, buf + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

}  // namespace

std::optional<SocksProxy> ProxyFromEnvironment() {
  std::string value = Env("ALL_PROXY", "all_proxy");
  if (value.empty()) return std::nullopt;
  auto scheme_end = value.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string scheme = AsciiLower(value.substr(0, scheme_end));
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  std::string rest = value.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  SocksProxy proxy;
  // The user part ends at the last @, so a raw @ inside a password still parses. Decoding comes
  // after the split at the colon, which lets an escaped colon be part of the user name.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    proxy.username = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string::npos) proxy.password = PercentDecode(userinfo.substr(colon + 1));
  }
  if (rest.empty()) return std::nullopt;
  std::string port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. After the
  // closing bracket only a colon or the end is accepted.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    proxy.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    proxy.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    proxy.host = rest;
  }
  // An absent or empty port leaves the default of `SocksProxy`. Allowing digits only, and five at
  // most, keeps `std::stoi` from throwing.
  if (!port.empty()) {
    if (!std::ranges::all_of(port, [](char c) { return std::isdigit(c); }) || port.size() > 5) {
      return std::nullopt;
    }
    proxy.port = std::stoi(port);
  }
  return proxy;
}

bool BypassProxy(std::string_view host_view) {
  std::string host(host_view);
  std::string list = Env("NO_PROXY", "no_proxy");
  auto ip = ParseIP(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = Trim(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                             : comma - start));
    // Moving past the end after the last entry stops the loop. An empty list or a trailing comma
    // yields one empty entry, which is skipped.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      if (ip && InNetwork(*ip, entry)) return true;
      continue;
    }
    if (auto entry_ip = ParseIP(entry)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    // From here on entries are host names, which a literal address can't match; only the network
    // and address forms above apply to it.
    if (ip) continue;
    // "*.example.com" is reduced to ".example.com". The leading dot stays in the suffix test, so
    // "a.example.com" matches and "notexample.com" does not; the comparison without the dot admits
    // "example.com" itself.
    if (entry.starts_with("*.")) entry = entry.substr(1);
    if (entry.ends_with(".")) entry.pop_back();
    if (entry.starts_with(".")) {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
      continue;
    }
    if (host == entry) return true;
  }
  return false;
}

Result<int> DialSocks5(const context::Context& ctx, const SocksProxy& proxy,
                       std::string_view host, std::string_view port) {
  auto fd = DialTCP(ctx, proxy.host, std::to_string(proxy.port));
  if (!fd) return fd;
  // Every failure after the dial must leave through `fail`, which closes the socket; a plain
  // return would leak it.
  auto fail = [&](std::string msg) -> Result<int> {
    ::close(*fd);
    return errors::Fail("socks connect tcp {}:{}->{}:{}: {}", proxy.host, proxy.port, host, port,
                        msg);
  };
  bool auth = !proxy.username.empty() || !proxy.password.empty();
  // The greeting is the version, the number of methods and the methods: 0 for no authentication, 2
  // for user name and password. The explicit lengths matter because the literals contain zero
  // bytes, at which a plain conversion would stop.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  unsigned char reply[4];
  if (!WriteAll(*fd, hello) || !ReadFull(*fd, reply, 2)) return fail("failed to greet proxy");
  if (reply[0] != 5) return fail("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == 0x02) {
    // Each length travels in a single byte, so a longer value can't be expressed.
    if (proxy.username.size() > 255 || proxy.password.size() > 255) {
      return fail("user name or password too long");
    }
    std::string req = "\x01";
    req += static_cast<char>(proxy.username.size());
    req += proxy.username;
    req += static_cast<char>(proxy.password.size());
    req += proxy.password;
    if (!WriteAll(*fd, req) || !ReadFull(*fd, reply, 2)) return fail("authentication failed");
    if (reply[1] != 0) return fail("username/password authentication failed");
  } else if (reply[1] != 0x00) {
    return fail("no acceptable authentication methods");
  }

  int port_num = std::atoi(std::string(port).c_str());
  std::string req("\x05\x01\x00", 3);
  std::string h(host);
  in_addr v4;
  in6_addr v6;
  // Literal addresses are sent in binary as type 1 or 4. Any other host goes as a name of type 3
  // with a length byte, which leaves the lookup to the proxy; nothing is resolved here.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(&v6), 16);
  } else {
    if (h.size() > 255) return fail("host name too long");
    req += '\x03';
    req += static_cast<char>(h.size());
    req += h;
  }
  // The port goes high byte first: 443 is sent as 0x01 0xBB.
  req += static_cast<char>((port_num >> 8) & 0xff);
  req += static_cast<char>(port_num & 0xff);
  if (!WriteAll(*fd, req) || !ReadFull(*fd, reply, 4)) return fail("failed to send request");
  if (reply[1] != 0) return fail("proxy refused connection, code " + std::to_string(reply[1]));
  // The reply goes on with the proxy's bound address and a two-byte port. Neither is used, but
  // both must be read to the last byte, or they would appear at the start of the tunnelled data.
  // An IPv4 reply leaves 4 + 2 = 6 bytes to drop.
  size_t skip = 0;
  unsigned char len = 0;
  switch (reply[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3:
      if (!ReadFull(*fd, &len, 1)) return fail("short reply");
      skip = len;
      break;
    default: return fail("unknown address type");
  }
  std::vector<unsigned char> rest(skip + 2);
  if (!ReadFull(*fd, rest.data(), rest.size())) return fail("short reply");
  return fd;
}

Result<int> DialSocket(const context::Context& ctx, std::string_view network,
                       std::string_view address) {
  if (network == "unix") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must stay below the size of `sun_path`, so that the zeroed structure still
    // supplies the terminating null byte.
    if (address.size() >= sizeof(addr.sun_path)) {
      return errors::Fail("dial unix {}: path too long", address);
    }
    std::memcpy(addr.sun_path, address.data(), address.size());
    auto fd = ConnectAddr(ctx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), AF_UNIX);
    if (!fd) return errors::Fail("dial unix {}: {}", address, fd.error().message());
    return fd;
  }
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  // The proxy applies to any network other than "unix", and the bypass list is matched against the
  // host without its port.
  if (auto proxy = ProxyFromEnvironment(); proxy && !BypassProxy(hp->first)) {
    return DialSocks5(ctx, *proxy, hp->first, hp->second);
  }
  return DialTCP(ctx, hp->first, hp->second);
}

}  // namespace vuvedu::grpc
