// Pod logs, exec and port forwarding against the fake server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/exec.h"
#include "platform/kube/logs.h"
#include "platform/kube/portforward.h"
#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Pod(const std::string& name, std::vector<std::string> containers = {"main"}) {
  json cs = json::array();
  for (const auto& c : containers) cs.push_back({{"name", c}, {"image", "busybox"}});
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"containers", cs}}},
          {"status", {{"phase", "Running"}}}};
}

class StreamsTest : public ::testing::TestWithParam<bool> {
 protected:
  fakekube::Server server_{{.tls = GetParam()}};
  std::shared_ptr<RestClient> rest_ = *RestClient::New(server_.RestConfig());
  context::Context ctx_;
};

TEST_P(StreamsTest, PodLogs) {
  server_.api().Create(Pod("web"));
  server_.api().Create(Pod("two", {"a", "b"}));
  server_.api().AppendLogs("default", "web", "", {"one", "two", "three"});
  auto logs = StreamPodLogs(ctx_, *rest_, "default", "web", {.tail_lines = 2});
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(*(*logs)->ReadAll(ctx_), "two\nthree\n");

  auto follow = StreamPodLogs(ctx_, *rest_, "default", "web", {.follow = true, .timestamps = true});
  ASSERT_TRUE(follow);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*(*follow)->ReadLine(ctx_));
  server_.api().AppendLogs("default", "web", "", {"four"});
  auto line = (*follow)->ReadLine(ctx_);
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->ends_with("Z four")) << **line;
  server_.api().EndLogs("default", "web");
  auto end = (*follow)->ReadLine(ctx_);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  auto missing = StreamPodLogs(ctx_, *rest_, "default", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto ambiguous = StreamPodLogs(ctx_, *rest_, "default", "two");
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().message().find("a container name must be specified"),
            std::string::npos);
}

TEST_P(StreamsTest, ExecRunsCommands) {
  server_.api().Create(Pod("web"));
  struct Case {
    std::vector<std::string> command;
    std::string input;
    std::string want_out;
    int want_code;
  };
  const Case cases[] = {{{"echo", "hello", "world"}, "", "hello world\n", 0},
                        {{"cat"}, "piped input", "piped input", 0},
                        {{"false"}, "", "", 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    auto result = ExecInPod(ctx_, *rest_, "default", "web",
                            {.command = c.command, .stdin = c.command[0] == "cat"}, c.input);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->out, c.want_out);
    EXPECT_EQ(result->exit_code, c.want_code);
  }
  auto missing = ExecInPod(ctx_, *rest_, "default", "nope", {.command = {"echo"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();
}

// A loopback TCP server that answers every read with "echo:" and the data.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
          std::string reply = "echo:" + std::string(buf, n);
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

std::string RoundTrip(int port, const std::string& message) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[1024];
  while (reply.size() < message.size() + 5) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

TEST_P(StreamsTest, PortForwardReachesThePodPort) {
  EchoServer echo;
  server_.api().Create(Pod("redis"));
  server_.api().MapPort("default", "redis", 6379, echo.port());
  auto forward = PortForwarder::Start(ctx_, rest_, "default", "redis", 6379);
  ASSERT_TRUE(forward) << forward.error().message();
  EXPECT_EQ(RoundTrip((*forward)->LocalPort(), "ping"), "echo:ping");
  EXPECT_EQ(RoundTrip((*forward)->LocalPort(), "again"), "echo:again");  // a second connection
  (*forward)->Stop();

  auto to_nowhere = PortForwarder::Start(ctx_, rest_, "default", "missing", 6379);
  ASSERT_TRUE(to_nowhere);
  RoundTrip((*to_nowhere)->LocalPort(), "x");
  EXPECT_NE((*to_nowhere)->LastError().find("not found"), std::string::npos)
      << (*to_nowhere)->LastError();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, StreamsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace vuvedu::kube
