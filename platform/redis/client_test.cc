/*
 * Runs the client against real server processes and checks each outcome from two sides: the reply
 * or error the client returns, and often the server's own state read back through Cli. Every test
 * starts its own server, so keys and counters begin empty. Failures are produced with killed
 * connections, a killed and restarted server, ports that refuse or stay silent, and a relay that
 * loses replies after the server has sent them. Many checks hang on exact counts, because a
 * command sent twice or a message lost shows up only there.
 */
#include "platform/redis/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "test/env/eventually.h"
#include "test/env/ports.h"
#include "test/redisserver/server.h"

namespace vuvedu::platform::redis {
namespace {

using testredis::Server;

// A file that cannot be opened gives an empty string and no error, so a wrong certificate path
// shows up only later, as a failing TLS case.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ASSERT macros need a void function, so a failed start is recorded with ADD_FAILURE and null is
// returned. Callers must stop on null themselves, hence the ASSERT_TRUE(server) after each call.
std::unique_ptr<Server> MustStart(const testredis::ServerOptions& options = {}) {
  auto s = Server::Start(options);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(ClientTest, CommandsRepliesAndPipeline) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(Options{.addr = server->addr()});
  auto ctx = context::Background();

  // The explicit length 6 keeps the bytes after the NUL; built from the bare literal, the string
  // would end after "b" with 4 bytes. CR LF inside the value shows that the reply is read by its
  // length and not up to a line end.
  ASSERT_TRUE(client.Do(ctx, {"SET", "k", std::string("a\r\nb\0c", 6), "PX", "60000"}));
  auto got = client.Do(ctx, {"GET", "k"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->str, std::string("a\r\nb\0c", 6));

  // A missing key comes back as the Nil error, not as an empty value.
  auto missing = client.Do(ctx, {"GET", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), Nil()));
  EXPECT_EQ(missing.error().message(), "redis: nil");

  auto bad = client.Do(ctx, {"RENAME", "nope", "other"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERR no such key");

  // A value larger than the reader's buffer arrives whole.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Letters at every 4099th offset make a shifted, lost or repeated chunk visible, which a run of
  // equal bytes would hide: offset 0 holds 'a', offset 4099 holds 'r' (4099 % 26 = 17).
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.Do(ctx, {"SET", "big", big}));
  EXPECT_EQ(client.Do(ctx, {"GET", "big"})->str, big);

  // One command's failure stays in its own slot and the pipeline as a whole succeeds. INCR makes n
  // 1, the INCRBY with "x" is refused and leaves it at 1, and the last INCR makes it 2.
  auto replies =
      client.Pipeline(ctx, {{"INCR", "n"}, {"GET", "none"}, {"INCRBY", "n", "x"}, {"INCR", "n"}});
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[0]->integer, 1);
  EXPECT_TRUE(errors::Is((*replies)[1].error(), Nil()));
  EXPECT_EQ((*replies)[2].error().message(), "ERR value is not an integer or out of range");
  EXPECT_EQ((*replies)[3]->integer, 2);
  EXPECT_EQ(server->Cli({"GET", "n"}), "2\n");
}

TEST(ClientTest, AuthWithUserAndSelect) {
  // The password belongs to the default user. The ACL rule adds alice: enabled, password "wonder",
  // with access to all keys, channels and commands.
  auto server = MustStart({.password = "default-pw", .users = {"alice on >wonder ~* &* +@all"}});
  ASSERT_TRUE(server);
  auto ctx = context::Background();

  Client alice(Options{{.username = "alice", .password = "wonder", .db = 3}, server->addr()});
  ASSERT_TRUE(alice.Do(ctx, {"SET", "who", "alice"}));
  // Found in database 3 and absent from database 0, the key proves that SELECT took effect before
  // the SET ran.
  EXPECT_EQ(server->Cli({"-n", "3", "GET", "who"}), "alice\n");
  EXPECT_EQ(server->Cli({"-n", "0", "EXISTS", "who"}), "0\n");

  Client by_password(Options{{.password = "default-pw"}, server->addr()});
  EXPECT_TRUE(by_password.Do(ctx, {"PING"}));

  Client wrong(
      Options{{.username = "alice", .password = "nope", .max_retries = 0}, server->addr()});
  auto denied = wrong.Do(ctx, {"PING"});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("WRONGPASS"), std::string::npos)
      << denied.error().message();

  // With no password and database 0, connection set-up has nothing to send, so it is the GET
  // itself that the server refuses.
  Client anonymous(Options{{.max_retries = 0}, server->addr()});
  auto noauth = anonymous.Do(ctx, {"GET", "who"});
  ASSERT_FALSE(noauth);
  EXPECT_TRUE(noauth.error().message().starts_with("NOAUTH")) << noauth.error().message();
}

TEST(ClientTest, TLS) {
  auto server = MustStart({.tls = true});
  ASSERT_TRUE(server);
  auto ctx = context::Background();
  // The baseline that should work: it trusts the server's CA and presents a client certificate.
  // The configurations below are copies that each change one aspect of it.
  tls::ClientConfig verified{
      .roots = tls::CertPool{.certificates = tls::ParsePEMCertificates(Slurp(server->ca_cert()))},
      .client_cert_pem = Slurp(server->client_cert()),
      .client_key_pem = Slurp(server->client_key()),
  };

  struct Case {
    std::string name;
    std::string host;
    tls::ClientConfig config;
    std::string error;  // empty: works
  };
  // The roots are dropped as well, so success here can come only from skipping verification and
  // not from a CA that happens to match.
  tls::ClientConfig insecure = verified;
  insecure.insecure_skip_verify = true;
  insecure.roots.reset();
  tls::ClientConfig system_roots = verified;
  system_roots.roots.reset();
  tls::ClientConfig no_client_cert = verified;
  no_client_cert.client_cert_pem.clear();
  no_client_cert.client_key_pem.clear();
  // The CA is still trusted and the address is the one that works in the first case, so only the
  // name check can fail.
  tls::ClientConfig wrong_name = verified;
  wrong_name.server_name = "redis.example.com";
  const Case cases[] = {
      {"CA and client certificate, by IP", "127.0.0.1", verified, ""},
      {"by host name", "localhost", verified, ""},
      {"verification skipped", "127.0.0.1", insecure, ""},
      {"unknown CA", "127.0.0.1", system_roots, "tls: failed to verify certificate"},
      {"name not in certificate", "127.0.0.1", wrong_name, "tls: failed to verify certificate"},
      {"no client certificate", "127.0.0.1", no_client_cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{{.max_retries = 0, .tls = c.config},
                    c.host + ":" + std::to_string(server->port())};
    Client client(options);
    auto r = client.Do(ctx, {"SET", "t", c.name});
    // This case is picked out by its name before its error field is read, so its empty error does
    // not mean success here. Renaming the case means changing this condition too.
    if (c.name == "no client certificate") {
      // The server refuses the session once the handshake's last flight arrives.
      EXPECT_FALSE(r);
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The stored value is the case's name, so a value left behind by an earlier case cannot pass
      // for this one's.
      EXPECT_EQ(server->Cli({"GET", "t"}), c.name + "\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST(ClientTest, SentinelFindsTheMaster) {
  auto master = MustStart({.password = "master-pw"});
  ASSERT_TRUE(master);
  auto sentinel = testredis::Sentinel::Start(*master, "main", "watcher", "sentinel-pw");
  ASSERT_TRUE(sentinel) << sentinel.error().message();
  auto ctx = context::Background();

  // Two sets of credentials are in play: the sentinel ones are used to ask for the master, while
  // password and db apply to the connection to the master itself.
  FailoverOptions options;
  options.master_name = "main";
  options.sentinel_addrs = {"127.0.0.1:1", (*sentinel)->addr()};  // the first one is down
  options.sentinel_username = "watcher";
  options.sentinel_password = "sentinel-pw";
  options.password = "master-pw";
  options.db = 1;
  Client client(options);
  auto set = client.Do(ctx, {"SET", "via", "sentinel"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(master->Cli({"-n", "1", "GET", "via"}), "sentinel\n");

  // This time the sentinel can be reached but does not know the name. MasterAddr wraps that
  // failure in the same message as a sentinel that is down, so the prefix is equal in both cases.
  options.master_name = "elsewhere";
  options.max_retries = 0;
  Client lost(options);
  auto err = lost.Do(ctx, {"PING"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with(
      "redis: all sentinels specified in configuration are unreachable"))
      << err.error().message();
}

TEST(ClientTest, PubSubDeliversAndEndsWithTheContext) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(Options{.addr = server->addr()});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto sub = client.Subscribe(ctx, {"news", "weather"});
  ASSERT_TRUE(sub) << sub.error().message();

  // Redis does not keep published messages for later subscribers, so this works only if the
  // subscription is in force by the time Subscribe returns. Both messages are sent before the
  // first Receive and must come out in the order they were published.
  ASSERT_TRUE(client.Do(ctx, {"PUBLISH", "weather", "rain"}));
  // PUBLISH answers with the number of receivers, so 1 means the subscription is counted once. The
  // empty payload must arrive as a message of its own.
  EXPECT_EQ(server->Cli({"PUBLISH", "news", ""}), "1\n");
  auto first = (*sub)->Receive(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->channel, "weather");
  EXPECT_EQ(first->payload, "rain");
  auto second = (*sub)->Receive(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, "news");
  EXPECT_EQ(second->payload, "");

  // Nothing more is published, so the next Receive blocks until the cancel 50 ms later. The delay
  // gives it time to be waiting already.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto ended = (*sub)->Receive(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), context::Canceled()));
  EXPECT_TRUE((*sub)->Close());
}

// Records the order in which hooks run.
class OrderHook : public Hook {
 public:
  // The trace is borrowed and written without a lock: it must outlive the hook, and commands must
  // come from one thread at a time.
  OrderHook(std::string name, std::vector<std::string>* trace)
      : name_(std::move(name)), trace_(trace) {}
  // Writes "a>PING" on the way in and "<a" on the way out, so nested hooks leave a symmetrical
  // trace. The returned function holds a bare this, so the hook object must live as long as the
  // function is in use.
  ProcessFn ProcessHook(ProcessFn next) override {
    return [this, next](const context::Context& ctx, Cmd& cmd) {
      trace_->push_back(name_ + ">" + cmd.Name());
      auto st = next(ctx, cmd);
      trace_->push_back("<" + name_);
      return st;
    };
  }
  DialFn DialHook(DialFn next) override {
    return [this, next](const context::Context& ctx, const std::string& addr) {
      trace_->push_back(name_ + " dial");
      return next(ctx, addr);
    };
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

TEST(ClientTest, HooksWrapInOrderAndStateMoves) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  auto ctx = context::Background();
  // Declared before the client so that it is destroyed after it; the hooks keep a pointer to it.
  std::vector<std::string> trace;
  Client client(Options{.addr = server->addr()});
  client.AddHook(std::make_shared<OrderHook>("a", &trace));
  client.AddHook(std::make_shared<OrderHook>("b", &trace));
  ASSERT_TRUE(client.Do(ctx, {"PING"}));
  // The hook added first is the outermost. The dial entries fall between the commands' entries
  // because the connection is opened only when the first command needs one, inside the process
  // hooks.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>PING", "b>PING", "a dial", "b dial", "<b", "<a"}));

  // A client that cannot resolve its server's name says so; taking another client's state
  // moves every holder of it onto the working connection, without the old hooks.
  Client broken(Options{{.max_retries = 0}, "no-such-host.invalid:6379"});
  auto failed = broken.Do(ctx, {"PING"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrLookup())) << failed.error().message();
  EXPECT_TRUE(failed.error().message().starts_with("dial tcp: lookup no-such-host.invalid"))
      << failed.error().message();
  broken.TakeState(client);
  trace.clear();
  EXPECT_TRUE(broken.Do(ctx, {"SET", "moved", "yes"}));
  EXPECT_EQ(server->Cli({"GET", "moved"}), "yes\n");
  // No dial entries this time: the SET runs on the connection that the other client's PING had
  // opened. The trace was cleared first, so these entries belong to this command alone.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>SET", "b>SET", "<b", "<a"}));
}

TEST(ClientTest, ReconnectsAfterTheServerDropsConnections) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  auto ctx = context::Background();
  Client client(Options{.addr = server->addr()});
  ASSERT_TRUE(client.Do(ctx, {"SET", "k", "v"}));
  // The answer 1 confirms that the pool held a single connection and that it was cut; SKIPME
  // leaves out the connection that issues the command.
  EXPECT_EQ(server->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "1\n");
  auto again = client.Do(ctx, {"GET", "k"});  // the pooled connection is dead: retried
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->str, "v");
}

// A relay in front of a server that can lose a reply: the next bytes the server sends back are
// dropped and the client's connection is cut, after the server has run the command.
class Relay {
 public:
  // Binds to port 0 so that the kernel picks a free port, which getsockname then reads back into
  // addr.
  explicit Relay(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and every member is initialised, since Accept
    // uses them from its own thread.
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: end the acceptor, wake the pipes, join them, and only then close the
  // descriptors. Shutting down the listening socket makes the blocked accept4 fail, which ends
  // Accept.
  ~Relay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no descriptor or pipe can be added, so the two lists are
    // complete for the steps below.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The shutdown above makes blocked reads return, so these joins finish. Closing comes after
    // them, because a closed descriptor's number may be reused while a pipe is still working with
    // it.
    for (auto& t : pipes_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Arms a single loss, taken by the first bytes to come back on whichever connection has them.
  // Call it right before the command whose reply is to be lost.
  void DropNextReply() { drop_ = true; }

 private:
  // Opens one upstream connection for each client connection and starts two threads for the pair,
  // one per direction.
  void Accept() {
    while (true) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::lock_guard lock(mu_);
      // Both descriptors stay registered until the destructor closes them, even when their pipes
      // have ended long before.
      fds_.insert(fds_.end(), {client, server});
      pipes_.emplace_back([this, client, server] { Pipe(client, server, false); });
      pipes_.emplace_back([this, client, server] { Pipe(server, client, true); });
    }
  }
  // Copies one direction until end of stream, an error or a drop, then shuts down both sockets.
  // That also ends the thread for the opposite direction, so the client sees its connection cut.
  void Pipe(int from, int to, bool replies) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      // Tested after the read, when the server has already answered and so has run the command.
      // Requests never use up the drop, and exchange clears it in the same step, so only one
      // connection is cut.
      if (replies && drop_.exchange(false)) break;
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
      // test process.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Set by the test's thread and taken by a pipe's thread, hence atomic.
  std::atomic<bool> drop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pipes_;
};

// A command that ran but whose reply was lost must not run twice: only commands that can be
// repeated without effect are sent again.
TEST(ClientTest, CommandsWhoseReplyIsLostAreNotSentAgain) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Relay relay(server->port());
  auto ctx = context::Background();
  Client client(Options{.addr = relay.addr()});
  // Goes through undisturbed, which opens the connection and creates the key that the RENAME
  // needs.
  ASSERT_TRUE(client.Do(ctx, {"SET", "a", "1"}));

  relay.DropNextReply();
  auto renamed = client.Do(ctx, {"RENAME", "a", "b"});
  ASSERT_FALSE(renamed);
  // A second RENAME would find "a" gone and get exactly this error, so its absence, with "b" in
  // place, shows the command ran once.
  EXPECT_NE(renamed.error().message(), "ERR no such key");
  EXPECT_EQ(server->Cli({"GET", "b"}), "1\n");

  relay.DropNextReply();
  // A lost reply fails the whole pipeline instead of returning some of its slots. The counter
  // reads 2; sending the pair again would have made it 4.
  auto counted = client.Pipeline(ctx, {{"INCR", "n"}, {"INCR", "n"}});
  ASSERT_FALSE(counted);
  EXPECT_EQ(server->Cli({"GET", "n"}), "2\n");

  relay.DropNextReply();
  // NX makes SET depend on what is there: a second run would find "c" present and answer nil,
  // hiding the fact that the first run had stored it.
  auto set_once = client.Do(ctx, {"SET", "c", "1", "NX"});
  ASSERT_FALSE(set_once);
  EXPECT_FALSE(errors::Is(set_once.error(), Nil())) << "sent again and refused as existing";

  // Reads and plain writes are sent again on a new connection.
  relay.DropNextReply();
  auto got = client.Do(ctx, {"GET", "b"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->str, "1");
  relay.DropNextReply();
  EXPECT_TRUE(client.Do(ctx, {"SET", "d", "2", "PX", "60000"}));
}

// A server that is gone, or that takes commands and never replies (with a bound of a reply
// set), fails them as no reply, the kind a caller can tell from the server's own errors.
TEST(ClientTest, NoReplyIsAKindOfItsOwn) {
  auto ctx = context::Background();
  testenv::RefusedPort gone;
  // A connection that cannot be opened, even after a retry, counts as no reply too.
  Client to_gone(Options{{.max_retries = 1}, "127.0.0.1:" + std::to_string(gone.port())});
  auto refused = to_gone.Do(ctx, {"GET", "k"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrNoReply())) << refused.error().message();

  testenv::SilentPort silent;
  // With a password it is the AUTH of the connection's set-up that goes unanswered, without one
  // the GET itself. Both must give the same kind and the same message.
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password.empty() ? "without AUTH" : "with AUTH");
    Client to_silent(
        Options{{.password = password, .reply_timeout = std::chrono::milliseconds(200)},
                "127.0.0.1:" + std::to_string(silent.port())});
    auto unanswered = to_silent.Do(ctx, {"GET", "k"});
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(errors::Is(unanswered.error(), ErrNoReply())) << unanswered.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 200 in the text is the reply_timeout set above.
    EXPECT_EQ(unanswered.error().message().rfind("redis: no reply within 200 ms: ", 0), 0u)
        << unanswered.error().message();
  }

  auto server = MustStart();
  ASSERT_TRUE(server);
  // The same bound is set here, so what differs from the silent port is only that the server
  // answers. Its error must keep its own kind.
  Client client(Options{{.reply_timeout = std::chrono::milliseconds(200)}, server->addr()});
  auto wrong = client.Do(ctx, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(errors::Is(wrong.error(), ErrNoReply())) << wrong.error().message();
}

// After a crash and a restart, the pooled connections are dead: commands go to the live
// server at once, without spending their retries on the dead ones.
TEST(ClientTest, ARestartedServerIsReachedAtOnce) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(Options{.addr = server->addr()});
  {
    // Sixteen commands at once make the pool open several connections, so more than one can be
    // dead after the restart. The threads join at the closing brace, before the server is killed.
    std::vector<std::jthread> burst;
    for (int i = 0; i < 16; ++i) {
      burst.emplace_back([&, i] {
        auto key = "k" + std::to_string(i);
        EXPECT_TRUE(client.Do(context::Background(), {"SET", key, key}));
      });
    }
  }
  server->Kill();
  ASSERT_TRUE(server->Restart());
  auto ctx = context::Background();
  for (int i = 0; i < 10; ++i) {
    auto set = client.Do(ctx, {"SET", "after" + std::to_string(i), "v"});
    EXPECT_TRUE(set) << i << ": " << set.error().message();
  }
  // INCR is not sent again after a lost reply, so it succeeds only if it goes straight to a live
  // connection. The count of 1 shows that it ran once.
  auto counted = client.Do(ctx, {"INCR", "n"});
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->integer, 1);
}

// A subscription that had to be renewed says so once: messages may have been lost.
TEST(ClientTest, PubSubTellsOfAGapAfterReconnecting) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  Client client(Options{.addr = server->addr()});
  auto ctx = context::Background();
  auto sub = client.Subscribe(ctx, {"news"});
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(server->Cli({"CLIENT", "KILL", "TYPE", "pubsub"}), "1\n");
  // Bounds both Receive calls below, so a subscription that is never renewed fails the test
  // instead of hanging it.
  auto [bounded, cancel] = context::WithTimeout(ctx, std::chrono::seconds(20));
  // What arrives first after the cut is not a message but the notice of the gap, marked by
  // resubscribed.
  auto gap = (*sub)->Receive(bounded);
  ASSERT_TRUE(gap) << gap.error().message();
  EXPECT_TRUE(gap->resubscribed);
  // Waits until the server itself counts one subscriber on the channel; a message published
  // earlier could reach nobody and be lost for good.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return server->Cli({"PUBSUB", "NUMSUB", "news"}) == "news\n1\n";
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(client.Do(ctx, {"PUBLISH", "news", "late"}));
  auto next = (*sub)->Receive(bounded);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->resubscribed);
  EXPECT_EQ(next->payload, "late");
}

// The client's connections do not leak into programs this process starts.
TEST(ClientTest, ConnectionsAreCloseOnExec) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  // Collects the process's open sockets from /proc. The listing's own directory descriptor appears
  // there too, but the S_ISSOCK test leaves it out.
  auto sockets = [] {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename());
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.insert(fd);
    }
    return out;
  };
  // Taken before the client exists, so sockets that were already open are not held against it.
  auto before = sockets();
  Client client(Options{.addr = server->addr()});
  ASSERT_TRUE(client.Do(context::Background(), {"PING"}));
  int opened = 0;
  for (int fd : sockets()) {
    if (before.contains(fd)) continue;
    ++opened;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Without this, the test would pass when the loop above found no new socket to check.
  EXPECT_GE(opened, 1);
}

}  // namespace
}  // namespace vuvedu::platform::redis

namespace vuvedu::platform::redis {
namespace {

// Eight threads share four connections, so they must wait for and hand over connections. Each key
// names its thread and step, such as "k3-17", so a reply delivered to the wrong caller shows up as
// a mismatch.
TEST(ClientTest, ManyThreadsShareOneClient) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  Client client(Options{{.pool_size = 4}, (*server)->addr()});
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        auto ctx = context::Background();
        for (int i = 0; i < 50; ++i) {
          std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
          auto set = client.Do(ctx, {"SET", key, key});
          auto get = client.Do(ctx, {"GET", key});
          auto piped = client.Pipeline(ctx, {{"INCR", "shared"}, {"GET", key}});
          // The order of the checks matters: each result is tested before its value is read, and
          // the pipeline before its second slot.
          if (!set || !get || get->str != key || !piped || !(*piped)[1] ||
              (*piped)[1]->str != key) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // 8 threads times 50 rounds gives 400: fewer means an INCR was lost, more means one ran twice.
  // The workers have joined by now, so the count is final.
  EXPECT_EQ((*server)->Cli({"GET", "shared"}), "400\n");
}

}  // namespace
}  // namespace vuvedu::platform::redis
