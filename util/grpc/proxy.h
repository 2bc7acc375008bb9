// Raw sockets for the dialler: direct TCP and Unix connections, and SOCKS5 proxying as the
// environment asks for it (ALL_PROXY / all_proxy with the scheme socks5 or socks5h, bypassed
// for the hosts, domain suffixes, addresses and networks of NO_PROXY / no_proxy).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/url.h"

namespace vuvedu::grpc {

// A SOCKS5 proxy taken from the environment.
struct SocksProxy {
  std::string host;
  int port = 1080;
  std::string username;
  std::string password;
};

// The proxy named by ALL_PROXY (else all_proxy), or nullopt when none is set, the value does
// not parse or its scheme is not socks5/socks5h.
std::optional<SocksProxy> ProxyFromEnvironment();

// True when NO_PROXY (else no_proxy) says that `host` is reached directly: an exact host
// name, a domain suffix ("*.example.com" or ".example.com", which also match example.com), an
// IP address or a CIDR network.
bool BypassProxy(std::string_view host);

// Splits "host:port" (IPv6 hosts in brackets). Error: "address %s: missing port in address".
using http::SplitHostPort;

// Opens a connected socket to `address` on "tcp" (host:port) or "unix" (a path), through the
// environment's proxy where it applies. The connect is bounded by the context's deadline.
// Returns the file descriptor, owned by the caller.
errors::Result<int> DialSocket(const context::Context& ctx, std::string_view network,
                               std::string_view address);

// Connects to `host:port` through `proxy` with the SOCKS5 protocol (no authentication, or
// user name and password when the proxy has them). Returns the socket, owned by the caller.
errors::Result<int> DialSocks5(const context::Context& ctx, const SocksProxy& proxy,
                               std::string_view host, std::string_view port);

}  // namespace vuvedu::grpc
