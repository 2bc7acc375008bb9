// Making connections: the blocking dial that opens the socket itself (directly, through a
// SOCKS5 proxy named by the environment, or over a Unix socket), performs the TLS handshake
// itself and hands the finished connection to gRPC; a lazily connecting client for servers
// reached by address; and a probe of whether a server speaks TLS.
//
//   auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
//   auto conn = grpc::BlockingNewClient(ctx, "tcp", "cd.example.com:443",
//                                       tls::ClientConfig{.alpn = {"h2"}});
//   if (!conn) return errors::Fail(conn.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/client.h"
#include "util/tls/tls.h"

namespace vuvedu::grpc {

// Keep-alive pings are sent this often while calls are active (twice the minimum of 10 s).
inline constexpr std::chrono::seconds kKeepAliveTime{20};

// The largest message a client sends or receives: VUVEDU_GRPC_MAX_SIZE_MB mebibytes
// (`default_mb` when unset or not a number from 0 to 2147483647), at most INT_MAX bytes. Reads
// the environment on each call: callers keep the value.
int MaxMessageSizeFromEnv(std::int64_t default_mb);

// Dials `address` on `network` ("tcp" or "unix") and returns a connection whose channel is
// ready:
//  1. opens the socket, through the SOCKS5 proxy of ALL_PROXY / all_proxy unless NO_PROXY /
//     no_proxy matches the host ("error dial proxy: %w");
//  2. with `tls` set, performs the TLS handshake, checking the host part of the address (or
//     `tls->server_name`) unless verification is off ("error creating connection: %w");
//  3. gives the connection to a gRPC channel with keep-alive pings (`kKeepAliveTime`, none
//     without active calls);
//  4. waits for the channel to become ready; when `ctx` ends first:
//     "gRPC connection not ready: %w".
// The channel has this one connection only: once it breaks, calls fail with Unavailable.
errors::Result<Connection> BlockingNewClient(const context::Context& ctx, std::string_view network,
                                             std::string_view address,
                                             const std::optional<tls::ClientConfig>& tls,
                                             ConnectionOptions options = {});

// A channel to `address` ("host:port") that gRPC connects on the first call and reconnects as
// needed; plaintext without `tls`. Fails only on bad settings.
errors::Result<Connection> NewClient(std::string_view address,
                                     const std::optional<tls::ClientConfig>& tls,
                                     ConnectionOptions options = {});

struct TLSTestResult {
  // The server accepted a TLS handshake.
  bool tls = false;
  // Set when TLS works only without verifying the server's certificate.
  std::optional<errors::Error> insecure_err;
};

// Probes `address` (":443" appended when it has no colon): first TLS without verification,
// then, when that worked, TLS verified against the system's store; otherwise plaintext. Each
// dial is bounded by `dial_timeout`. Fails only when neither TLS nor plaintext connects.
errors::Result<TLSTestResult> TestTLS(std::string_view address,
                                      std::chrono::nanoseconds dial_timeout);

}  // namespace vuvedu::grpc
