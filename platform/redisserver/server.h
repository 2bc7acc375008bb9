// A small in-memory Redis server on the loopback address, for state that one process keeps for
// itself (the API server's session store in core mode). It speaks the Redis protocol (RESP2),
// so the ordinary Redis client (platform/redis) and `redis-cli` talk to it unchanged:
//
//   auto server = redisserver::Server::Start({.password = "s3cret"});
//   if (!server) return server.error();
//   redis::Client client({{.password = "s3cret"}, (*server)->Addr()});
//   client.Do(ctx, {"SET", "k", "v", "EX", "60"});
//
// Commands served, with the Redis meaning of each:
//   PING [message]                 +PONG, or the message (["pong", message] while subscribed)
//   AUTH [default] password        +OK, or WRONGPASS
//   GET key                        the value, or nil
//   SET key value [EX s | PX ms] [NX]   +OK, or nil when NX finds the key
//   DEL key [key ...]              the number of keys removed
//   RENAME key newkey              +OK (the time to live moves with the value), or "no such key"
//   EXPIRE key seconds             1 when the key exists (a time of 0 or less removes it), else 0
//   SCAN cursor [MATCH glob] [COUNT n]   every matching key in one reply, next cursor "0"
//   PUBLISH channel message        the number of subscribers that received it
//   SUBSCRIBE channel [channel ...], UNSUBSCRIBE [channel ...]
// Anything else is answered "ERR unknown command". While a connection is subscribed it may only
// (un)subscribe and ping, as in Redis.
//
// Safety: the server listens on 127.0.0.1 only and drops any connection whose peer is not a
// loopback address. With a password, every command but AUTH is refused ("NOAUTH") until the
// connection has authenticated. A request (one command with its arguments) larger than
// `max_request_bytes`, or malformed, is answered with a protocol error and the connection is
// closed; a subscriber that lets more than `max_pending_output` bytes pile up unread is dropped.
//
// One thread serves every connection; the destructor stops it and closes every connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/errors/errors.h"

namespace vuvedu::platform::redisserver {

struct Options {
  // The password AUTH must give; empty: no authentication.
  std::string password;
  // The largest request accepted, all arguments and framing included.
  std::size_t max_request_bytes = 16 * 1024 * 1024;
  // Bytes written to a connection that it has not read yet before it is dropped.
  std::size_t max_pending_output = 32 * 1024 * 1024;
};

class Server {
 public:
  // Listens on 127.0.0.1 at a free port and starts serving. Error: "failed to listen on the
  // loopback address: <cause>".
  static errors::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // "127.0.0.1:<port>".
  std::string Addr() const;
  // Requires `password` (empty: nothing) from connections that authenticate from now on;
  // connections already authenticated stay so.
  void RequirePassword(std::string password);
  // Stops serving and closes every connection. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::platform::redisserver
