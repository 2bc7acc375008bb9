// One byte stream to a Redis server: TCP, optionally under TLS.
//
//   auto conn = redis::Transport::Dial(ctx, {.host = "127.0.0.1", .port = "6379"});
//   if (!conn) return errors::Fail(conn.error());
//   (*conn)->WriteAll(ctx, "*1\r\n$4\r\nPING\r\n");
//   char buf[64];
//   auto n = (*conn)->ReadSome(ctx, buf, sizeof buf);
//
// Every call blocks the calling thread until it completes, fails, or `ctx` ends (then it fails
// with the context's error and the stream is no longer usable). A transport is used by one
// thread at a time. The networking library stays inside transport.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/tls/tls.h"

namespace vuvedu::platform::redis {

// The kind of every failure to resolve a host name (compare with errors::Is). Its messages
// read "dial tcp: lookup <host>: <reason>".
const errors::Error& ErrLookup();

struct DialOptions {
  std::string host;
  std::string port;
  // TLS over the connection when set; the server name defaults to `host`.
  std::optional<tls::ClientConfig> tls;
  // Bounds name resolution, connecting and the TLS handshake together.
  std::chrono::milliseconds timeout{5000};
};

class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Resolves, connects and (with TLS) shakes hands. Errors: ErrLookup for names that do not
  // resolve, "dial tcp <host:port>: <reason>" for refused or timed-out connections, and
  // "tls: <reason>" for failed handshakes.
  static errors::Result<std::unique_ptr<Transport>> Dial(const context::Context& ctx,
                                                         const DialOptions& options);

  // Writes all of `data`.
  errors::Status WriteAll(const context::Context& ctx, std::string_view data);
  // Reads at least one byte into `buf`; the peer closing gives the error "EOF".
  errors::Result<std::size_t> ReadSome(const context::Context& ctx, char* buf, std::size_t size);
  // True when the stream is open and the peer has sent nothing since the last read: no
  // unread bytes, no end of stream, no error. A connection kept for reuse is checked so before
  // a command goes out on it, since a peer that has gone is only noticed once a command was
  // sent, and then it is not known whether the command ran.
  bool Idle();
  // Closes the stream; later calls fail. Safe to call more than once.
  void Close();

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::platform::redis
