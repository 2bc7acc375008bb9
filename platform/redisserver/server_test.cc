/*
 * Starts servers on the loopback address and checks their answers from three sides: redis-cli, the
 * program's own Redis client, and a plain TCP socket that can send broken requests. A table of
 * commands also runs against a real redis-server, so that the expected texts are held to what
 * Redis prints. The tests share no server, but inside a test later commands often rely on keys,
 * passwords or subscriptions left by earlier ones, so their order matters. The glob matcher is
 * called directly, without a server.
 */
#include "platform/redisserver/server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/redis/client.h"
#include "platform/redisserver/protocol.h"
#include "test/redisserver/server.h"

// posix_spawnp takes the environment as an argument; passing this one gives the spawned redis-cli
// the variables of the test process.
extern char** environ;

namespace vuvedu::platform::redisserver {
namespace {


std::string Cli(const Server& server, const std::string& password,
                const std::vector<std::string>& args) {
  return testredis::RunCli(server.Port(), password, args);
}

// Every command the server answers, through redis-cli, in one session of commands that build on
// each other. Where `redis_too` is set the real redis-server gives the same output.
TEST(RedisServerTest, AnswersEachCommandAsRedisDoes) {
  auto server = Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto real = testredis::Server::Start({});
  ASSERT_TRUE(real) << real.error().message();

  struct Case {
    std::vector<std::string> args;
    // The exact output, newlines included: nil prints as an empty line, and an error is followed
    // by an extra blank line.
    std::string want;
    bool redis_too = true;
  };
  // State passes from row to row: greeting is set, survives the NX attempt and becomes salute,
  // while fresh is overwritten and later removed by an expiry of 0. The refused SETs of k must
  // store nothing, which the bare SCAN shows by listing just fresh and salute.
  const Case cases[] = {
      {{"PING"}, "PONG\n"},
      {{"PING", "hello"}, "hello\n"},
      {{"GET", "greeting"}, "\n"},
      {{"SET", "greeting", "hi there"}, "OK\n"},
      {{"GET", "greeting"}, "hi there\n"},
      {{"SET", "greeting", "other", "NX"}, "\n"},
      {{"GET", "greeting"}, "hi there\n"},
      {{"SET", "fresh", "1", "NX", "EX", "100"}, "OK\n"},
      {{"SET", "fresh", "2", "PX", "100000"}, "OK\n"},
      {{"SET", "k", "v", "EX", "0"}, "ERR invalid expire time in 'set' command\n\n"},
      {{"SET", "k", "v", "EX", "soon"}, "ERR value is not an integer or out of range\n\n"},
      {{"SET", "k", "v", "LATER"}, "ERR syntax error\n\n"},
      {{"GET"}, "ERR wrong number of arguments for 'get' command\n\n"},
      {{"RENAME", "greeting", "salute"}, "OK\n"},
      {{"GET", "salute"}, "hi there\n"},
      {{"RENAME", "greeting", "x"}, "ERR no such key\n\n"},
      {{"EXPIRE", "salute", "100"}, "1\n"},
      {{"EXPIRE", "nothing", "100"}, "0\n"},
      {{"SCAN", "0", "MATCH", "s*"}, "0\nsalute\n"},
      {{"SCAN", "0", "MATCH", "[ef]*", "COUNT", "10"}, "0\nfresh\n"},
      {{"SCAN", "0"}, "0\nfresh\nsalute\n", false},  // Redis returns them in its own order
      {{"SCAN", "x"}, "ERR invalid cursor\n\n"},
      {{"EXPIRE", "fresh", "0"}, "1\n"},
      {{"GET", "fresh"}, "\n"},
      {{"DEL", "salute", "nothing"}, "1\n"},
      {{"PUBLISH", "news", "hello"}, "0\n"},
      {{"AUTH", "secret"}, "ERR AUTH called without any password configured for the default user\n\n",
       false},
      {{"FLUSHALL"}, "ERR unknown command 'FLUSHALL'\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Cli(**server, "", c.args), c.want);
    // The rows skipped for the real server change no key on ours either, so both hold the same
    // data when the next row runs.
    if (c.redis_too) {
      EXPECT_EQ((*real)->Cli(c.args), c.want);
    }
  }
}

TEST(RedisServerTest, KeysExpire) {
  auto server = Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(Cli(**server, "", {"SET", "short", "v", "PX", "50"}), "OK\n");
  EXPECT_EQ(Cli(**server, "", {"SET", "long", "v"}), "OK\n");
  EXPECT_EQ(Cli(**server, "", {"EXPIRE", "long", "1"}), "1\n");
  EXPECT_EQ(Cli(**server, "", {"RENAME", "long", "moved"}), "OK\n");  // the TTL moves along
  // 1200 ms outlasts both the 50 ms of short and the 1 s that long handed on to moved. Had RENAME
  // dropped the time to live, moved would still answer "v".
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(Cli(**server, "", {"GET", "short"}), "\n");
  EXPECT_EQ(Cli(**server, "", {"GET", "moved"}), "\n");
  EXPECT_EQ(Cli(**server, "", {"SCAN", "0"}), "0\n\n");  // the cursor and no keys
}

TEST(RedisServerTest, PasswordIsRequiredOnceSet) {
  auto server = Server::Start({.password = "s3cret"});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(Cli(**server, "", {"GET", "k"}), "NOAUTH Authentication required.\n\n");
  EXPECT_EQ(Cli(**server, "s3cret", {"SET", "k", "v"}), "OK\n");
  // The wrong password leaves the connection unauthenticated, so the GET is what gets refused
  // here; the refusal of AUTH itself is checked next.
  EXPECT_EQ(Cli(**server, "wrong", {"GET", "k"}), "NOAUTH Authentication required.\n\n");
  EXPECT_EQ(Cli(**server, "", {"AUTH", "wrong"}),
            "WRONGPASS invalid username-password pair or user is disabled.\n\n");
  EXPECT_EQ(Cli(**server, "", {"AUTH", "default", "s3cret"}), "OK\n");
  // The right password under a user name other than default fails with the same text as a wrong
  // password.
  EXPECT_EQ(Cli(**server, "", {"AUTH", "alice", "s3cret"}),
            "WRONGPASS invalid username-password pair or user is disabled.\n\n");

  // A password set while the server runs must leave stored keys alone: k is written without one,
  // then refused, then read back as "v" with it.
  auto open = Server::Start({});
  ASSERT_TRUE(open);
  EXPECT_EQ(Cli(**open, "", {"SET", "k", "v"}), "OK\n");
  (*open)->RequirePassword("later");
  EXPECT_EQ(Cli(**open, "", {"GET", "k"}), "NOAUTH Authentication required.\n\n");
  EXPECT_EQ(Cli(**open, "later", {"GET", "k"}), "v\n");
}

// A subscriber run as `redis-cli SUBSCRIBE` in the background receives what PUBLISH sends.
TEST(RedisServerTest, SubscribersReceivePublishedMessages) {
  auto server = Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  // The child's standard output goes into fds[1] and the test reads fds[0]. The parent closes its
  // own write end after the spawn, so that the pipe can report end of file once the child is gone.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args{"redis-cli", "-p", std::to_string((*server)->Port()),
                                "SUBSCRIBE", "news", "sports"};
  // The pointers refer to the strings inside args, so args must stay unchanged until the spawn;
  // the list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "redis-cli", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string seen;
  // Collects output in seen until text turns up or 10 s pass. Since seen is kept between calls, a
  // message that arrives in the same read as an earlier one is still found.
  auto read_until = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buf[1024];
      // The pipe is non-blocking: -1 means nothing has arrived yet and 0 means end of file, and
      // both lead to a short sleep and another try until the deadline.
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return seen.find(text) != std::string::npos;
  };
  // The count 2 confirms the second channel and so the first as well. Publishing before this point
  // could find no subscriber and answer 0.
  EXPECT_TRUE(read_until("subscribe\nsports\n2\n")) << seen;
  EXPECT_EQ(Cli(**server, "", {"PUBLISH", "news", "extra extra"}), "1\n");
  EXPECT_TRUE(read_until("message\nnews\nextra extra\n")) << seen;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  // The subscriber is gone once its connection closed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string receivers;
  // The server learns of the closed connection on its own thread, some time after the child has
  // exited, so the count is polled for up to 5 s until it drops to 0.
  while ((receivers = Cli(**server, "", {"PUBLISH", "news", "x"})) != "0\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(receivers, "0\n");
}

// The program's own Redis client works against it, subscriptions included.
TEST(RedisServerTest, ServesTheRedisClient) {
  auto server = Server::Start({.password = "pw"});
  ASSERT_TRUE(server) << server.error().message();
  redis::Options options;
  options.addr = (*server)->Addr();
  options.password = "pw";
  redis::Client client(options);
  auto ctx = context::Background();
  ASSERT_TRUE(client.Do(ctx, {"SET", "a", "1", "EX", "60"}));
  auto got = client.Do(ctx, {"GET", "a"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->str, "1");
  auto missing = client.Do(ctx, {"GET", "b"});
  ASSERT_FALSE(missing);
  // The client reports a nil reply as the error redis::Nil(), not as an empty value.
  EXPECT_TRUE(errors::Is(missing.error(), redis::Nil()));
  auto replies = client.Pipeline(ctx, {{"SET", "b", "2"}, {"DEL", "a", "b"}});
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  // DEL removes a from the earlier SET and b from the command just before it in the pipeline,
  // hence 2.
  EXPECT_EQ((*replies)[1]->integer, 2);

  auto sub = client.Subscribe(ctx, {"revoked"});
  ASSERT_TRUE(sub) << sub.error().message();
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(60));
  // The thread gets its own copy of wait_ctx, and both sides stop on the same 60 s limit or on
  // cancel.
  std::thread publisher([&, wait_ctx = wait_ctx] {
    // Keep publishing until the subscription has landed.
    while (!wait_ctx.Done()) {
      auto n = client.Do(ctx, {"PUBLISH", "revoked", "token-1"});
      // A count of 0 means the subscription is not in place yet and the message went to nobody, so
      // it is sent again.
      if (n && n->integer > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto msg = (*sub)->Receive(wait_ctx);
  // Cancelling before the join ends the publisher's loop even when Receive failed. The ASSERT on
  // msg has to come after the join, because returning with a joinable thread would terminate the
  // process.
  cancel();
  publisher.join();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->channel, "revoked");
  EXPECT_EQ(msg->payload, "token-1");
  (*sub)->Close();
}

// Writes raw bytes to the server and returns what it answers before closing (or 2 s pass).
std::string RawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // Bounds each wait for data, so a connection that the server keeps open ends the read loop
  // instead of hanging the test.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the bytes, hence the loop; MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before everything is sent
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(RedisServerTest, OversizedAndMalformedRequestsCloseTheConnection) {
  // The small limit lets short inputs exceed it: a declared bulk of 100000 bytes and an inline
  // line of 2000 are both above 1024.
  auto server = Server::Start({.max_request_bytes = 1024});
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->Port();
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      // The declared length alone is refused, before the bytes are waited for.
      {"bulk over the limit", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$100000\r\n",
       "-ERR Protocol error: request larger than the server accepts\r\n"},
      {"inline line over the limit", std::string(2000, 'a'),
       "-ERR Protocol error: too big inline request\r\n"},
      {"argument count", "*99999999\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"not a bulk string", "*1\r\n:12\r\n", "-ERR Protocol error: expected '$', got ':'\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole output is compared, so nothing may follow the error reply. Each case opens a new
    // connection to the same server, which must keep serving after the previous one was refused.
    EXPECT_EQ(RawExchange(port, c.bytes), c.reply);
  }
  // Requests within the limit are served, pipelined and inline alike.
  EXPECT_EQ(RawExchange(port, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\nvv\r\n*2\r\n$3\r\nGET\r\n$1\r\n"
                              "k\r\nPING\r\n*1\r\n$4\r\nQUIT\r\n"),
            "+OK\r\n$2\r\nvv\r\n+PONG\r\n-ERR unknown command 'QUIT'\r\n");
}

TEST(RedisServerTest, SubscribedConnectionsOnlySubscribeAndPing) {
  auto server = Server::Start({});
  ASSERT_TRUE(server);
  // UNSUBSCRIBE without arguments leaves a, the count falls to 0, and the second GET is served
  // again, answering nil ("$-1") where the first was refused.
  EXPECT_EQ(RawExchange((*server)->Port(),
                        "SUBSCRIBE a\r\nGET k\r\nPING\r\nUNSUBSCRIBE\r\nGET k\r\n"),
            "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n"
            "-ERR Can't execute 'get': only SUBSCRIBE / UNSUBSCRIBE / PING are allowed in this "
            "context\r\n"
            "*2\r\n$4\r\npong\r\n$0\r\n\r\n"
            "*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:0\r\n"
            "$-1\r\n");
}

TEST(GlobMatchTest, MatchesLikeRedis) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  // "?" takes exactly one character, so "h?llo" rejects "hllo". "h\\*" is the pattern h\*, whose
  // star is literal. In "a*b*c" the stars take XX and YY, and the text must still end in c.
  const Case cases[] = {
      {"*", "", true},           {"revoked-token|*", "revoked-token|abc", true},
      {"h?llo", "hallo", true},  {"h?llo", "hllo", false},
      {"h[ae]llo", "hello", true}, {"h[^e]llo", "hello", false},
      {"h[a-b]llo", "hbllo", true}, {"h\\*", "h*", true},
      {"h\\*", "hx", false},     {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace vuvedu::platform::redisserver
