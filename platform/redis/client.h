// A small Redis client: one server or a sentinel-watched master, plain TCP or TLS, AUTH with a
// user name, SELECT, pipelining, publish/subscribe, retries and hooks around each step.
//
//   redis::Client client(redis::Options{.addr = "127.0.0.1:6379", .password = "secret", .db = 2});
//   auto ok = client.Do(ctx, {"SET", "greeting", "hello", "PX", "60000"});
//   auto got = client.Do(ctx, {"GET", "greeting"});          // Reply{kString, "hello"}
//   auto missing = client.Do(ctx, {"GET", "nope"});          // errors::Is(.., redis::Nil())
//   auto replies = client.Pipeline(ctx, {{"INCR", "n"}, {"INCR", "n"}});   // one round trip
//
//   auto sub = client.Subscribe(ctx, {"news"});
//   while (auto msg = (*sub)->Receive(ctx)) Use(msg->payload);
//
// Failover: `redis::Client client(redis::FailoverOptions{.master_name = "master",
// .sentinel_addrs = {"10.0.0.5:26379"}})` asks the sentinels for the master's address whenever
// it opens a connection.
//
// A client is safe to use from any number of threads: each command takes an idle connection
// from the pool (or opens one) for its duration. Connections are opened on first use, so
// constructing a client never fails; an unreachable server shows on the first command.
// Failed connections are dropped and the command is retried up to `max_retries` times (with a
// short back-off) when the failure was the network's or a "LOADING", "READONLY",
// "MASTERDOWN" or "TRYAGAIN" reply. A network failure drops every idle connection too, and an
// idle connection that the server has closed is never used, so a retry reaches a server that
// came back. A command that may have run although its reply was lost is sent again only when
// running it twice changes nothing (reads, plain SET); otherwise (INCR, RENAME, DEL, PUBLISH,
// SET NX, ...) the failure is returned, and the caller cannot tell whether it ran. Commands
// carry no deadline of their own: pass a context with one where a bound is wanted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/resp.h"
#include "platform/redis/transport.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/tls/tls.h"

namespace vuvedu::platform::redis {

// The nil reply ("redis: nil"): GET of a missing key and the like. Compare with errors::Is.
const errors::Error& Nil();

// The kind of a command's failure that no reply of the server explains: the connection could
// not be opened, or broke, and the retries (if any) went the same way. The error keeps its own
// text ("EOF", "dial tcp ...: connect: connection refused"). Compare with errors::Is.
const errors::Error& ErrNoReply();

using Args = std::vector<std::string>;

// One command on its way through the hooks: its arguments, then its reply or error.
struct Cmd {
  Args args;
  Reply reply;
  std::optional<errors::Error> err;

  // The command's name as given (args[0]), or empty.
  const std::string& Name() const;
};

// Opens a byte stream to "host:port".
using DialFn = std::function<errors::Result<std::unique_ptr<Transport>>(const context::Context& ctx,
                                                                        const std::string& addr)>;
// Runs one command, filling its reply or error; returns the error too.
using ProcessFn = std::function<errors::Status(const context::Context& ctx, Cmd& cmd)>;
// Runs commands in one round trip, filling each; returns the first error.
using PipelineFn =
    std::function<errors::Status(const context::Context& ctx, std::vector<Cmd>& cmds)>;

// Wraps the client's steps. Each method receives the next step of the chain and returns its
// own wrapper, or an empty function to leave the step unwrapped. Hooks added earlier wrap
// hooks added later.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual DialFn DialHook(DialFn next) { return nullptr; }
  virtual ProcessFn ProcessHook(ProcessFn next) { return nullptr; }
  virtual PipelineFn ProcessPipelineHook(PipelineFn next) { return nullptr; }
};

// Settings shared by both kinds of client.
struct ConnOptions {
  // Sent with AUTH on every new connection when the password is set (with the user name when
  // that is set too).
  std::string username;
  std::string password;
  // Selected on every new connection when not 0.
  int db = 0;
  // Retries of a failed command; 0 or less: none.
  int max_retries = 3;
  std::optional<tls::ClientConfig> tls;
  std::chrono::milliseconds dial_timeout{5000};
  // Bounds the round trip of a command (or pipeline) on a connection once it was sent, when
  // above 0: a server that takes it and never replies fails it with a failure of the kind
  // ErrNoReply, which is not tried again (the commands may have run). 0: only the caller's
  // context bounds it.
  std::chrono::milliseconds reply_timeout{0};
  // Idle connections kept for reuse; 0: ten per processor.
  int pool_size = 0;
  // Replaces the TCP (and TLS) dialing, e.g. in tests; the dial hooks still wrap it.
  DialFn dialer;
};

struct Options : ConnOptions {
  std::string addr = "localhost:6379";
};

struct FailoverOptions : ConnOptions {
  std::string master_name;
  std::vector<std::string> sentinel_addrs;
  // AUTH of the connections to the sentinels (which use `tls` as well).
  std::string sentinel_username;
  std::string sentinel_password;
};

// One message of a subscription.
struct Message {
  std::string channel;
  std::string payload;
  // Set (with no channel or payload) on the message that follows a new subscription after the
  // old one was lost: whatever was published in between never arrives, so a reader that
  // keeps state from the messages should take it that anything may have changed.
  bool resubscribed = false;
};

// A subscription on a connection of its own, used by one thread at a time. When that
// connection fails, or a context ends a Receive, the next Receive opens another, subscribes
// again and returns a message marked `resubscribed` (messages sent in between are lost).
class PubSub {
 public:
  virtual ~PubSub() = default;
  // The next message; the context's error when it ends first.
  virtual errors::Result<Message> Receive(const context::Context& ctx) = 0;
  // Unsubscribes by closing the connection. Later Receive calls fail.
  virtual errors::Status Close() = 0;
};

class Client {
 public:
  explicit Client(Options options);
  explicit Client(FailoverOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command through the hooks and returns its reply. An error reply becomes an error
  // whose text is the reply's ("ERR no such key"); a nil reply gives Nil().
  errors::Result<Reply> Do(const context::Context& ctx, Args args);

  // Sends all commands at once and then reads their replies: one round trip. Each command has
  // its own result; the outer error is that of the connection.
  errors::Result<std::vector<errors::Result<Reply>>> Pipeline(const context::Context& ctx,
                                                              std::vector<Args> commands);

  // Subscribes to the channels on a new connection and waits for the server's confirmation.
  errors::Result<std::unique_ptr<PubSub>> Subscribe(const context::Context& ctx,
                                                    std::vector<std::string> channels);

  // Adds a hook around this client's steps (see Hook).
  void AddHook(std::shared_ptr<Hook> hook);

  // Moves `other`'s connection state (settings, pool and hooks) into this client, so that
  // every holder of this client continues on it; `other` is closed. Commands running at that
  // moment finish on the old state.
  void TakeState(Client& other);

  // Closes the idle connections; commands after Close open new ones.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> Current() const;

  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
};

// Splits "host:port" or "[v6]:port".
errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace vuvedu::platform::redis
