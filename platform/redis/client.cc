#include "platform/redis/client.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>
#include <thread>
#include <variant>

#include "platform/redis/conn.h"
#include "util/cpu/cpu.h"

namespace vuvedu::platform::redis {

const errors::Error& Nil() {
  static const errors::Error kNil = errors::Error::Sentinel("redis: nil");
  return kNil;
}

const errors::Error& ErrNoReply() {
  static const errors::Error kErr = errors::Error::Sentinel("redis: no reply");
  return kErr;
}

const std::string& Cmd::Name() const {
  static const std::string kEmpty;
  return args.empty() ? kEmpty : args[0];
}

errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return errors::Fail("address {}: missing port", addr);
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail("address {}: missing port in address", addr);
  }
  if (addr.find(':') != colon) return errors::Fail("address {}: too many colons in address", addr);
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

namespace {

// Error replies that ask the client to try again (a loading server, a replica that is no
// longer the master, a master without replicas, a busy slot).
bool Retryable(const errors::Error& err) {
  const std::string& m = err.message();
  return m.starts_with("LOADING ") || m.starts_with("READONLY ") || m.starts_with("MASTERDOWN ") ||
         m.starts_with("TRYAGAIN ");
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whether running the command twice leaves the same data and gives the same reply, so that
// a command whose reply was lost may be sent again: commands that only read, and SET without
// the options that make its outcome depend on what was there. Anything else (INCR, RENAME,
// DEL, PUBLISH, SET NX, ...) may have run already and is not sent again.
bool Repeatable(const Args& args) {
  if (args.empty()) return false;
  static const std::set<std::string, std::less<>> kReads = {
      "DBSIZE",   "ECHO",   "EXISTS", "GET",   "GETRANGE", "HEXISTS", "HGET",   "HGETALL",
      "HKEYS",    "HLEN",   "HMGET",  "HVALS", "INFO",     "KEYS",    "LINDEX", "LLEN",
      "LRANGE",   "MGET",   "PING",   "PTTL",  "PUBSUB",   "SCAN",    "SCARD",  "SISMEMBER",
      "SMEMBERS", "STRLEN", "TIME",   "TTL",   "TYPE",     "ZCARD",   "ZRANGE", "ZSCORE"};
  const std::string name = Upper(args[0]);
  if (kReads.contains(name)) return true;
  if (name == "SET" || name == "MSET" || name == "SETEX" || name == "PSETEX") {
    for (std::size_t i = 3; i < args.size(); ++i) {
      const std::string option = Upper(args[i]);
      if (name == "SET" && (option == "NX" || option == "XX" || option == "GET")) return false;
    }
    return true;
  }
  return false;
}

void Backoff(const context::Context& ctx, int attempt) {
  auto pause = std::chrono::milliseconds(8) * (1 << std::min(attempt, 6));
  ctx.WaitFor(std::min<context::Duration>(pause, std::chrono::milliseconds(512)));
}

}  // namespace

struct Client::State {
  ConnOptions conn;
  std::string addr;  // single server
  std::optional<FailoverOptions> failover;
  std::vector<std::shared_ptr<Hook>> hooks;

  std::mutex mu;  // guards the chains and the pool
  DialFn dial_chain;
  ProcessFn process_chain;
  PipelineFn pipeline_chain;
  std::deque<std::unique_ptr<Conn>> idle;
  std::size_t max_idle = 0;

  void Rebuild(const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    DialFn dial = [weak](const context::Context& ctx, const std::string& addr) {
      auto s = weak.lock();
      if (!s)
        return errors::Result<std::unique_ptr<Transport>>(errors::Fail("redis: client is closed"));
      return DialTransport(ctx, s->conn, addr);
    };
    ProcessFn process = [weak](const context::Context& ctx, Cmd& cmd) -> errors::Status {
      auto s = weak.lock();
      if (!s) return errors::Fail("redis: client is closed");
      std::vector<Cmd> one;
      one.push_back(std::move(cmd));
      auto st = s->Run(ctx, one);
      cmd = std::move(one[0]);
      if (cmd.err) return std::unexpected(*cmd.err);
      return st;
    };
    PipelineFn pipeline = [weak](const context::Context& ctx, std::vector<Cmd>& cmds) {
      auto s = weak.lock();
      if (!s) return errors::Status(errors::Fail("redis: client is closed"));
      return s->Run(ctx, cmds);
    };
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (auto w = (*it)->DialHook(dial)) dial = std::move(w);
      if (auto w = (*it)->ProcessHook(process)) process = std::move(w);
      if (auto w = (*it)->ProcessPipelineHook(pipeline)) pipeline = std::move(w);
    }
    dial_chain = std::move(dial);
    process_chain = std::move(process);
    pipeline_chain = std::move(pipeline);
  }

  // Where new connections go: the configured server, or the master the sentinels name.
  errors::Result<std::string> Target(const context::Context& ctx) {
    if (!failover) return addr;
    return MasterAddr(ctx, *failover);
  }

  errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx) {
    auto target = Target(ctx);
    if (!target) return std::unexpected(target.error());
    DialFn dial;
    {
      std::lock_guard lock(mu);
      dial = dial_chain;
    }
    auto transport = dial(ctx, *target);
    if (!transport) return std::unexpected(transport.error());
    auto conn = std::make_unique<Conn>(std::move(*transport));
    if (auto st = conn->Init(ctx, conn_auth()); !st) return std::unexpected(st.error());
    return conn;
  }

  ConnAuth conn_auth() const { return {conn.username, conn.password, conn.db}; }

  // An idle connection that can take a command, or a new one. Idle connections that the
  // server has closed meanwhile are dropped on the way.
  errors::Result<std::unique_ptr<Conn>> Take(const context::Context& ctx) {
    while (true) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (c->Idle()) return c;
    }
    return Open(ctx);
  }

  void Put(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (idle.size() < max_idle) idle.push_back(std::move(c));
  }

  // The innermost step: the commands on one connection in one round trip, retried on
  // connection failures and on replies that ask for it.
  errors::Status Run(const context::Context& ctx, std::vector<Cmd>& cmds) {
    const bool repeatable =
        std::all_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return Repeatable(c.args); });
    for (int attempt = 0;; ++attempt) {
      bool network = false;
      // Whether the commands may have reached the server (and run) although no reply came.
      bool sent = false;
      std::optional<errors::Error> failure;
      // The connection's set-up and the round trip share the bound of a reply.
      auto [trip_ctx, end_trip] = conn.reply_timeout.count() > 0
                                      ? context::WithTimeout(ctx, conn.reply_timeout)
                                      : context::WithCancel(ctx);
      struct EndTrip {
        context::CancelFunc f;
        ~EndTrip() { f(); }
      } end_trip_on_return{end_trip};
      auto unreplied = [&](const errors::Error& err) {
        failure = errors::Error::WithCause(fmt::format("redis: no reply within {} ms: {}",
                                                       conn.reply_timeout.count(), err.message()),
                                           err)
                      .AsKind(ErrNoReply());
        for (auto& cmd : cmds) cmd.err = failure;
        return std::unexpected(*failure);
      };
      auto c = Take(trip_ctx);
      if (!c && trip_ctx.Done() && !ctx.Done()) return unreplied(c.error());
      if (!c) {
        network = !errors::Is(c.error(), context::Canceled()) &&
                  !errors::Is(c.error(), context::DeadlineExceeded()) &&
                  !errors::Is(c.error(), ErrServerReply());
        failure = c.error();
      } else {
        auto replies = (*c)->RoundTrip(trip_ctx, cmds);
        if (!replies && trip_ctx.Done() && !ctx.Done()) return unreplied(replies.error());
        if (!replies) {
          network = !ctx.Done();
          sent = true;
          failure = replies.error();
        } else {
          bool drop = false;
          for (std::size_t i = 0; i < cmds.size(); ++i) {
            Cmd& cmd = cmds[i];
            cmd.reply = std::move((*replies)[i]);
            cmd.err.reset();
            if (cmd.reply.type == Reply::Type::kError) {
              cmd.err = errors::Error(cmd.reply.str);
              if (!failure) failure = cmd.err;
              if (cmd.reply.str.starts_with("READONLY ")) drop = true;
            } else if (cmd.reply.IsNil()) {
              cmd.err = Nil();
            }
          }
          if (!drop) Put(std::move(*c));
        }
      }
      if (!failure) return {};
      // The other idle connections most likely went the same way (a restarted server, a
      // network cut): a retry must reach the server on a new one.
      if (network) CloseIdle();
      // A pipeline whose replies came back is not sent again: some of its commands ran. Nor
      // is a command that may have run without its reply coming back, unless running it again
      // changes nothing.
      const bool retry =
          (network && (!sent || repeatable)) || (cmds.size() == 1 && Retryable(*failure));
      if (attempt < conn.max_retries && !ctx.Done() && retry) {
        Backoff(ctx, attempt);
        continue;
      }
      if (network) {
        // Of this kind too, the kind it had (a failed lookup, say) kept as its cause.
        failure = errors::Error::WithCause(failure->message(), *failure).AsKind(ErrNoReply());
        for (auto& cmd : cmds) cmd.err = failure;
      }
      return std::unexpected(*failure);
    }
  }

  void CloseIdle() {
    std::lock_guard lock(mu);
    idle.clear();
  }
};

namespace {

std::shared_ptr<Client::State> NewState(ConnOptions conn, std::string addr,
                                        std::optional<FailoverOptions> failover) {
  auto s = std::make_shared<Client::State>();
  s->conn = std::move(conn);
  s->addr = std::move(addr);
  s->failover = std::move(failover);
  s->max_idle = s->conn.pool_size > 0 ? static_cast<std::size_t>(s->conn.pool_size)
                                      : 10 * cpu::UsableProcessors();
  s->Rebuild(s);
  return s;
}

}  // namespace

Client::Client(Options options) {
  std::string addr = options.addr;
  state_ = NewState(std::move(static_cast<ConnOptions&>(options)), std::move(addr), std::nullopt);
}

Client::Client(FailoverOptions options) {
  ConnOptions conn = options;
  state_ = NewState(std::move(conn), "", std::move(options));
}

Client::~Client() = default;

std::shared_ptr<Client::State> Client::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

errors::Result<Reply> Client::Do(const context::Context& ctx, Args args) {
  auto s = Current();
  ProcessFn process;
  {
    std::lock_guard lock(s->mu);
    process = s->process_chain;
  }
  Cmd cmd{std::move(args), {}, std::nullopt};
  auto st = process(ctx, cmd);
  if (cmd.err) return std::unexpected(*cmd.err);
  if (!st) return std::unexpected(st.error());
  return std::move(cmd.reply);
}

errors::Result<std::vector<errors::Result<Reply>>> Client::Pipeline(const context::Context& ctx,
                                                                    std::vector<Args> commands) {
  auto s = Current();
  PipelineFn pipeline;
  {
    std::lock_guard lock(s->mu);
    pipeline = s->pipeline_chain;
  }
  std::vector<Cmd> cmds;
  cmds.reserve(commands.size());
  for (auto& a : commands) cmds.push_back(Cmd{std::move(a), {}, std::nullopt});
  auto st = pipeline(ctx, cmds);
  // A failure of the connection itself leaves every command without a reply.
  const bool connection_failed = !st && std::all_of(cmds.begin(), cmds.end(), [](const Cmd& c) {
    return c.reply.IsNil() && c.err && !errors::Is(*c.err, Nil());
  });
  if (connection_failed) return std::unexpected(st.error());
  std::vector<errors::Result<Reply>> out;
  out.reserve(cmds.size());
  for (auto& cmd : cmds) {
    if (cmd.err) {
      out.push_back(std::unexpected(*cmd.err));
    } else {
      out.push_back(std::move(cmd.reply));
    }
  }
  return out;
}

void Client::AddHook(std::shared_ptr<Hook> hook) {
  auto s = Current();
  std::lock_guard lock(s->mu);
  s->hooks.push_back(std::move(hook));
  s->Rebuild(s);
}

void Client::TakeState(Client& other) {
  std::shared_ptr<State> incoming;
  {
    std::lock_guard lock(other.mu_);
    incoming = std::move(other.state_);
    other.state_ = NewState(incoming->conn, incoming->addr, incoming->failover);
  }
  std::shared_ptr<State> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(state_, std::move(incoming));
  }
  old->CloseIdle();
}

void Client::Close() { Current()->CloseIdle(); }

// Subscriptions -------------------------------------------------------------------------------

namespace {

class Subscription : public PubSub {
 public:
  Subscription(std::shared_ptr<Client::State> state, std::vector<std::string> channels)
      : state_(std::move(state)), channels_(std::move(channels)) {}

  errors::Status Connect(const context::Context& ctx) {
    auto c = state_->Open(ctx);
    if (!c) return std::unexpected(c.error());
    Args args{"SUBSCRIBE"};
    args.insert(args.end(), channels_.begin(), channels_.end());
    if (auto st = (*c)->Send(ctx, {args}); !st) return st;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      auto reply = (*c)->Read(ctx);
      if (!reply) return std::unexpected(reply.error());
      if (reply->type == Reply::Type::kError) return errors::Fail("{}", reply->str);
    }
    conn_ = std::move(*c);
    return {};
  }

  errors::Result<Message> Receive(const context::Context& ctx) override {
    for (int attempt = 0;;) {
      if (closed_) return errors::Fail("redis: client is closed");
      if (!conn_) {
        if (auto st = Connect(ctx); !st) {
          if (auto err = ctx.Err()) return std::unexpected(*err);
          Backoff(ctx, attempt++);
          continue;
        }
        attempt = 0;
        // The subscription had a gap: say so once, before anything published after it.
        return Message{.resubscribed = true};
      }
      auto reply = conn_->Read(ctx);
      if (!reply) {
        conn_.reset();  // a read cut short leaves the stream unusable
        if (auto err = ctx.Err()) return std::unexpected(*err);
        continue;
      }
      if (reply->type != Reply::Type::kArray || reply->elements.empty()) continue;
      const auto& e = reply->elements;
      if (e[0].str == "message" && e.size() == 3) return Message{e[1].str, e[2].str};
      if (e[0].str == "pmessage" && e.size() == 4) return Message{e[2].str, e[3].str};
      // subscribe confirmations and pongs carry nothing for the caller
    }
  }

  errors::Status Close() override {
    closed_ = true;
    conn_.reset();
    return {};
  }

 private:
  std::shared_ptr<Client::State> state_;
  std::vector<std::string> channels_;
  std::unique_ptr<Conn> conn_;
  bool closed_ = false;
};

}  // namespace

errors::Result<std::unique_ptr<PubSub>> Client::Subscribe(const context::Context& ctx,
                                                          std::vector<std::string> channels) {
  auto sub = std::make_unique<Subscription>(Current(), std::move(channels));
  if (auto st = sub->Connect(ctx); !st) return std::unexpected(st.error());
  return std::unique_ptr<PubSub>(std::move(sub));
}

}  // namespace vuvedu::platform::redis
