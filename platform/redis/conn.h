// Inside the client: one open connection, how it is dialled and set up, and how the sentinels
// are asked for the master.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/resp.h"
#include "platform/redis/transport.h"

namespace vuvedu::platform::redis {

// The kind of errors that are the server's replies while a connection is set up (a wrong
// password, say): retrying them cannot help.
const errors::Error& ErrServerReply();

struct ConnAuth {
  std::string username;
  std::string password;
  int db = 0;
};

class Conn {
 public:
  explicit Conn(std::unique_ptr<Transport> transport)
      : transport_(std::move(transport)), reader_(transport_.get()) {}

  // AUTH and SELECT as the settings ask, in one round trip.
  errors::Status Init(const context::Context& ctx, const ConnAuth& auth);
  // Writes the commands in one write.
  errors::Status Send(const context::Context& ctx, const std::vector<Args>& commands);
  errors::Result<Reply> Read(const context::Context& ctx) { return reader_.Read(ctx); }
  // True when the connection can take a command: the server has sent nothing unasked and
  // not closed it (see Transport::Idle).
  bool Idle() { return transport_->Idle(); }
  // Writes the commands, then reads one reply per command.
  errors::Result<std::vector<Reply>> RoundTrip(const context::Context& ctx,
                                               const std::vector<Cmd>& cmds);

 private:
  std::unique_ptr<Transport> transport_;
  ReplyReader reader_;
};

// TCP (and TLS, when set) to `addr`, or the options' own dialer.
errors::Result<std::unique_ptr<Transport>> DialTransport(const context::Context& ctx,
                                                         const ConnOptions& options,
                                                         const std::string& addr);

// "host:port" of the master, from the first sentinel that knows it. Error:
// "redis: all sentinels specified in configuration are unreachable: <last failure>".
errors::Result<std::string> MasterAddr(const context::Context& ctx, const FailoverOptions& options);

}  // namespace vuvedu::platform::redis
