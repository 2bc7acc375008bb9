/*
 * Carries commands over one open connection and finds the master through the sentinels. Commands
 * are encoded into a single buffer and written at once, and replies are matched to them purely by
 * position. Transport failures come back as errors, while error replies from the server stay
 * ordinary replies until Init or MasterAddr examines them. MasterAddr uses the same steps as a
 * normal connection: dial, set up, one round trip.
 */
#include "platform/redis/conn.h"

namespace vuvedu::platform::redis {

// A single shared object, created on first use, so that errors::Is has one identity to compare
// against.
const errors::Error& ErrServerReply() {
  static const errors::Error kErr = errors::Error::Sentinel("redis: error reply");
  return kErr;
}

// Reads nothing back: the caller must collect the replies with Read, or they will be taken for the
// answers to later commands.
errors::Status Conn::Send(const context::Context& ctx, const std::vector<Args>& commands) {
  std::string wire;
  for (const auto& args : commands) AppendCommand(&wire, args);
  return transport_->WriteAll(ctx, wire);
}

// On success the result has one reply per command, error replies included. If reading the second
// of three replies fails, the first is discarded too, although the server may have run all three;
// the stream is then out of step and the connection should not be used again.
errors::Result<std::vector<Reply>> Conn::RoundTrip(const context::Context& ctx,
                                                   const std::vector<Cmd>& cmds) {
  std::string wire;
  for (const auto& cmd : cmds) AppendCommand(&wire, cmd.args);
  if (auto st = transport_->WriteAll(ctx, wire); !st) return std::unexpected(st.error());
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    auto reply = reader_.Read(ctx);
    if (!reply) return std::unexpected(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

// For user "alice", password "wonder" and db 3 this sends AUTH alice wonder and SELECT 3 together.
// A username without a password is ignored, and db 0 needs no SELECT because new connections start
// there.
errors::Status Conn::Init(const context::Context& ctx, const ConnAuth& auth) {
  std::vector<Cmd> cmds;
  if (!auth.password.empty()) {
    Args args{"AUTH"};
    if (!auth.username.empty()) args.push_back(auth.username);
    args.push_back(auth.password);
    cmds.push_back(Cmd{std::move(args), {}, std::nullopt});
  }
  if (auth.db != 0) cmds.push_back(Cmd{{"SELECT", std::to_string(auth.db)}, {}, std::nullopt});
  if (cmds.empty()) return {};
  auto replies = RoundTrip(ctx, cmds);
  if (!replies) return std::unexpected(replies.error());
  // The first error wins, so a refused AUTH is reported rather than the SELECT that fails because
  // of it.
  for (const auto& r : *replies) {
    if (r.type == Reply::Type::kError) {
      return std::unexpected(errors::Error(r.str).AsKind(ErrServerReply()));
    }
  }
  return {};
}

errors::Result<std::unique_ptr<Transport>> DialTransport(const context::Context& ctx,
                                                         const ConnOptions& options,
                                                         const std::string& addr) {
  // The custom dialer gets the address unsplit; the TLS settings and dial timeout are not applied
  // around it.
  if (options.dialer) return options.dialer(ctx, addr);
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  return Transport::Dial(ctx, DialOptions{.host = hp->first,
                                          .port = hp->second,
                                          .tls = options.tls,
                                          .timeout = options.dial_timeout});
}

// Tries the sentinels in the order given and returns at the first usable answer. Only the latest
// failure is kept for the final error.
errors::Result<std::string> MasterAddr(const context::Context& ctx,
                                       const FailoverOptions& options) {
  std::optional<errors::Error> last;
  for (const auto& sentinel : options.sentinel_addrs) {
    auto transport = DialTransport(ctx, options, sentinel);
    if (!transport) {
      last = transport.error();
      continue;
    }
    Conn conn(std::move(*transport));
    // Database 0 keeps Init from sending SELECT; only the sentinel's own credentials are used
    // here, not the master's.
    if (auto st = conn.Init(ctx, {options.sentinel_username, options.sentinel_password, 0}); !st) {
      last = st.error();
      continue;
    }
    std::vector<Cmd> cmds{
        Cmd{{"SENTINEL", "get-master-addr-by-name", options.master_name}, {}, std::nullopt}};
    auto replies = conn.RoundTrip(ctx, cmds);
    if (!replies) {
      last = replies.error();
      continue;
    }
    const Reply& r = (*replies)[0];
    if (r.type == Reply::Type::kArray && r.elements.size() == 2) {
      const std::string& host = r.elements[0].str;
      // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and "6379"
      // give "[::1]:6379".
      return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             r.elements[1].str;
    }
    // Any other reply, such as the nil for an unknown name, gets a message naming the master and
    // the sentinel asked.
    last = r.type == Reply::Type::kError
               ? errors::Error(r.str)
               : errors::New("redis: master {:?} is not known to sentinel {}", options.master_name,
                             sentinel);
    if (ctx.Done()) break;
  }
  // With an empty sentinel list the loop never runs, and the dereference below needs a value.
  if (!last) last = errors::Error("no sentinel addresses");
  return std::unexpected(errors::Error::Wrap(
      "redis: all sentinels specified in configuration are unreachable", *last));
}

}  // namespace vuvedu::platform::redis
