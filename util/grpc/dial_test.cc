#include "util/grpc/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/proxy.h"
#include "util/grpc/server.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;
using testenv::ScopedEnv;

bool ReadN(int fd, unsigned char* buf, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t got = ::read(fd, buf + off, n - off);
    if (got <= 0) return false;
    off += got;
  }
  return true;
}

// A SOCKS5 proxy on loopback that requires user "u" with password "p", connects to IPv4
// destinations and relays; it counts the connections it served.
class TinySocks5 {
 public:
  TinySocks5() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
  }
  ~TinySocks5() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  int port() const { return port_; }
  int served() const { return served_; }

 private:
  void Serve(int c) {
    unsigned char buf[512];
    // Greeting, then user name and password authentication.
    if (!ReadN(c, buf, 2) || !ReadN(c, buf + 2, buf[1])) return (void)::close(c);
    const unsigned char choose[2] = {5, 2};
    (void)!::write(c, choose, 2);
    if (!ReadN(c, buf, 2) || !ReadN(c, buf + 2, buf[1] + 1)) return (void)::close(c);
    std::string user(reinterpret_cast<char*>(buf + 2), buf[1]);
    unsigned char plen = buf[2 + buf[1]];
    if (!ReadN(c, buf, plen)) return (void)::close(c);
    std::string pass(reinterpret_cast<char*>(buf), plen);
    const unsigned char auth[2] = {1, static_cast<unsigned char>(user == "u" && pass == "p" ? 0 : 1)};
    (void)!::write(c, auth, 2);
    if (auth[1] != 0) return (void)::close(c);
    // CONNECT to an IPv4 address.
    if (!ReadN(c, buf, 4) || buf[3] != 1 || !ReadN(c, buf + 4, 6)) return (void)::close(c);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    std::memcpy(&dst.sin_addr, buf + 4, 4);
    std::memcpy(&dst.sin_port, buf + 8, 2);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::connect(up, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0;
    const unsigned char reply[10] = {5, static_cast<unsigned char>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    (void)!::write(c, reply, sizeof(reply));
    if (!ok) {
      ::close(up);
      return (void)::close(c);
    }
    ++served_;
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0 || ::write(fds[1 - i].fd, buf, n) != n) {
          ::close(c);
          ::close(up);
          return;
        }
      }
    }
  }

  int listen_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

std::unique_ptr<grpcharness::Harness> StartEcho(bool tls) {
  auto h = std::make_unique<grpcharness::Harness>(grpcharness::HarnessOptions{.tls = tls});
  h->registry().Unary(grpcharness::kEchoUnary,
                      [](ServerCall&, const Echo& e) -> errors::Result<Echo> { return e; });
  EXPECT_TRUE(h->Start());
  return h;
}

context::Context Timeout(std::chrono::milliseconds d) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
  (void)cancel;  // ends with its deadline
  return ctx;
}

TEST(BlockingNewClient, GoesThroughTheSocksProxyUnlessBypassed) {
  auto h = StartEcho(false);
  TinySocks5 proxy;
  ScopedEnv all("ALL_PROXY", "socks5://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  {
    ScopedEnv none("NO_PROXY", "");
    auto conn = BlockingNewClient(Timeout(std::chrono::seconds(10)), "tcp", h->address(), std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    auto reply = Invoke(*conn, grpcharness::kEchoUnary, {}, Echo{"via proxy", 1});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "via proxy");
    EXPECT_EQ(proxy.served(), 1);
  }
  {
    ScopedEnv none("NO_PROXY", "example.com, 127.0.0.0/8");
    auto conn = BlockingNewClient(Timeout(std::chrono::seconds(10)), "tcp", h->address(), std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(proxy.served(), 1);
  }
  {
    ScopedEnv bad("ALL_PROXY", "socks5://wrong:creds@127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv none("NO_PROXY", "");
    auto conn = BlockingNewClient(Timeout(std::chrono::seconds(10)), "tcp", h->address(), std::nullopt);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().message().starts_with("error dial proxy: ")) << conn.error().message();
  }
}

TEST(ProxyEnvironment, ParsesAndBypasses) {
  struct Case {
    std::string all_proxy;
    bool want_proxy;
    int want_port;
  };
  for (const Case& c : std::vector<Case>{{"socks5://h:1081", true, 1081},
                                         {"socks5h://user:pw@h", true, 1080},
                                         {"http://h:3128", false, 0},
                                         {"socks5://h:notaport", false, 0}}) {
    SCOPED_TRACE(c.all_proxy);
    ScopedEnv all("ALL_PROXY", c.all_proxy);
    auto proxy = ProxyFromEnvironment();
    ASSERT_EQ(proxy.has_value(), c.want_proxy);
    if (proxy) { EXPECT_EQ(proxy->port, c.want_port); }
  }
  ScopedEnv no("NO_PROXY", "internal.example, *.corp.example, 10.0.0.0/8, ::1");
  EXPECT_TRUE(BypassProxy("internal.example"));
  EXPECT_FALSE(BypassProxy("sub.internal.example"));
  EXPECT_TRUE(BypassProxy("a.corp.example"));
  EXPECT_TRUE(BypassProxy("corp.example"));
  EXPECT_TRUE(BypassProxy("10.1.2.3"));
  EXPECT_TRUE(BypassProxy("::1"));
  EXPECT_FALSE(BypassProxy("11.1.2.3"));
}

TEST(TestTLS, TellsPlainFromSelfSigned) {
  auto plain = StartEcho(false);
  auto got = TestTLS(plain->address(), std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->tls);
  EXPECT_FALSE(got->insecure_err);

  auto tls = StartEcho(true);
  got = TestTLS(tls->address(), std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->tls);
  ASSERT_TRUE(got->insecure_err);
  EXPECT_NE(got->insecure_err->message().find("certificate"), std::string::npos)
      << got->insecure_err->message();

  plain->Stop();
  EXPECT_FALSE(TestTLS(plain->address(), std::chrono::milliseconds(300)));
}

TEST(NewClient, ExtraAuthoritiesAddToTheSystemStore) {
  auto h = StartEcho(true);
  tls::CertPool roots = tls::BestEffortSystemCertPool();
  for (auto& der : tls::ParsePEMCertificates(h->cert_pem())) roots.certificates.push_back(der);
  auto conn = NewClient(h->address(), tls::ClientConfig{.roots = roots, .server_name = "localhost"},
                        {});
  ASSERT_TRUE(conn) << conn.error().message();
  auto reply = Invoke(*conn, grpcharness::kEchoUnary,
                      {.ctx = Timeout(std::chrono::seconds(10))}, Echo{"hi", 1});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "hi");
  conn->Close();
}

TEST(BlockingNewClient, ReadinessWaitEndsWithTheContext) {
  // A server that accepts and never says a word: only the context ends the wait.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto conn = BlockingNewClient(Timeout(std::chrono::milliseconds(300)), "tcp", address,
                                std::nullopt);
  ::close(silent);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "gRPC connection not ready: context deadline exceeded");
}

TEST(BlockingNewClient, AReplyThatIsNotHTTP2EndsTheWaitAtOnce) {
  // A TLS server dialled in plaintext hangs up: no wait can change that.
  auto tls = StartEcho(true);
  auto start = std::chrono::steady_clock::now();
  auto conn = BlockingNewClient(Timeout(std::chrono::seconds(20)), "tcp", tls->address(),
                                std::nullopt);
  ASSERT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(errors::CodeOf(conn.error()), errors::Code::kUnavailable);
  EXPECT_EQ(conn.error().message().rfind("gRPC connection to " + tls->address() + " failed: ", 0),
            0u)
      << conn.error().message();
}

}  // namespace
}  // namespace vuvedu::grpc
