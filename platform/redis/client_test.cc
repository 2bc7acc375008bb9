#include "platform/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/redisserver/server.h"

namespace vuvedu::platform::redis {
namespace {

using testredis::Server;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

  ASSERT_TRUE(client.Do(ctx, {"SET", "k", std::string("a\r\nb\0c", 6), "PX", "60000"}));
  auto got = client.Do(ctx, {"GET", "k"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->str, std::string("a\r\nb\0c", 6));

  auto missing = client.Do(ctx, {"GET", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), Nil()));
  EXPECT_EQ(missing.error().message(), "redis: nil");

  auto bad = client.Do(ctx, {"RENAME", "nope", "other"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERR no such key");

  // A value larger than the reader's buffer arrives whole.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.Do(ctx, {"SET", "big", big}));
  EXPECT_EQ(client.Do(ctx, {"GET", "big"})->str, big);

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
  auto server = MustStart({.password = "default-pw", .users = {"alice on >wonder ~* &* +@all"}});
  ASSERT_TRUE(server);
  auto ctx = context::Background();

  Client alice(Options{{.username = "alice", .password = "wonder", .db = 3}, server->addr()});
  ASSERT_TRUE(alice.Do(ctx, {"SET", "who", "alice"}));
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

  Client anonymous(Options{{.max_retries = 0}, server->addr()});
  auto noauth = anonymous.Do(ctx, {"GET", "who"});
  ASSERT_FALSE(noauth);
  EXPECT_TRUE(noauth.error().message().starts_with("NOAUTH")) << noauth.error().message();
}

TEST(ClientTest, TLS) {
  auto server = MustStart({.tls = true});
  ASSERT_TRUE(server);
  auto ctx = context::Background();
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
  tls::ClientConfig insecure = verified;
  insecure.insecure_skip_verify = true;
  insecure.roots.reset();
  tls::ClientConfig system_roots = verified;
  system_roots.roots.reset();
  tls::ClientConfig no_client_cert = verified;
  no_client_cert.client_cert_pem.clear();
  no_client_cert.client_key_pem.clear();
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
    if (c.name == "no client certificate") {
      // The server refuses the session once the handshake's last flight arrives.
      EXPECT_FALSE(r);
      continue;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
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

  ASSERT_TRUE(client.Do(ctx, {"PUBLISH", "weather", "rain"}));
  EXPECT_EQ(server->Cli({"PUBLISH", "news", ""}), "1\n");
  auto first = (*sub)->Receive(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->channel, "weather");
  EXPECT_EQ(first->payload, "rain");
  auto second = (*sub)->Receive(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, "news");
  EXPECT_EQ(second->payload, "");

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
  OrderHook(std::string name, std::vector<std::string>* trace)
      : name_(std::move(name)), trace_(trace) {}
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
  std::vector<std::string> trace;
  Client client(Options{.addr = server->addr()});
  client.AddHook(std::make_shared<OrderHook>("a", &trace));
  client.AddHook(std::make_shared<OrderHook>("b", &trace));
  ASSERT_TRUE(client.Do(ctx, {"PING"}));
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
  EXPECT_EQ(trace, (std::vector<std::string>{"a>SET", "b>SET", "<b", "<a"}));
}

TEST(ClientTest, ReconnectsAfterTheServerDropsConnections) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  auto ctx = context::Background();
  Client client(Options{.addr = server->addr()});
  ASSERT_TRUE(client.Do(ctx, {"SET", "k", "v"}));
  EXPECT_EQ(server->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "1\n");
  auto again = client.Do(ctx, {"GET", "k"});  // the pooled connection is dead: retried
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->str, "v");
}

}  // namespace
}  // namespace vuvedu::platform::redis

namespace vuvedu::platform::redis {
namespace {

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
          if (!set || !get || get->str != key || !piped || !(*piped)[1] ||
              (*piped)[1]->str != key) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ((*server)->Cli({"GET", "shared"}), "400\n");
}

}  // namespace
}  // namespace vuvedu::platform::redis
