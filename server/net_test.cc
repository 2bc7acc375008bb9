// Connection sorting on one port, checked with real clients: curl, openssl s_client and the
// program's own gRPC client.
#include "server/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/apiclient/version/version.h"
#include "server/grpc_sink.h"
#include "server/listener.h"
#include "util/exec/exec.h"
#include "util/grpc/client.h"
#include "util/grpc/dial.h"
#include "util/grpc/server.h"
#include "util/httpserver/httpserver.h"
#include "util/tls/tls.h"

namespace vuvedu::server {
namespace {

using ::testing::HasSubstr;
namespace versionpkg = ::vuvedu::apiclient::version;

std::shared_ptr<const tls::KeyPair> MakePair(const std::string& organization) {
  auto pair = tls::GenerateX509KeyPair(
      {.hosts = {"localhost", "127.0.0.1"}, .organization = organization, .ecdsa_curve = "P256"});
  EXPECT_TRUE(pair) << pair.error().message();
  return std::make_shared<const tls::KeyPair>(std::move(*pair));
}

errors::Result<std::string> RunProgram(std::vector<std::string> args) {
  exec::Cmd cmd{.program = args.front(),
                .args = std::vector<std::string>(args.begin() + 1, args.end())};
  return exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(20)});
}

// One port that serves HTTP/1 and gRPC, plainly or (with_tls) behind TLS with a plain-HTTP
// server beside it, the way the API server's port is put together.
class Port {
 public:
  explicit Port(bool with_tls, FirstBytesLimits limits = {}) : io_(std::make_shared<IOThread>()) {
    registry_.Unary(versionpkg::kVersion, [](grpc::ServerCall&, const grpc::Empty&) {
      return errors::Result<versionpkg::VersionMessage>(
          versionpkg::VersionMessage{.version = "v9"});
    });
    auto grpc_server = grpc::Server::Start(registry_, {.external_connections = true});
    EXPECT_TRUE(grpc_server) << grpc_server.error().message();
    grpc_ = std::move(*grpc_server);
    auto answer = [](std::string who) {
      return [who](const httpserver::Request& req, httpserver::Response& res) {
        res.body = req.method + " " + req.target + " by " + who;
      };
    };
    auto listener = StartListener("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    port_ = (*listener)->Port();
    tcpm_ = std::make_shared<Mux>(io_, limits);
    http_ = std::make_shared<httpserver::Server>(io_, answer("http"));
    tcpm_->Route(Rule::kHTTP1, HTTPSink(http_));
    if (with_tls) {
      pair_ = MakePair("First");
      https_ = std::make_shared<httpserver::Server>(io_, answer("https"));
      tlsm_ = std::make_shared<Mux>(io_, limits);
      tlsm_->Route(Rule::kHTTP1, HTTPSink(https_));
      tlsm_->Route(Rule::kGRPC, GRPCSink(io_, grpc_));
      auto tls = NewServerTLSContext(
          [this] {
            std::lock_guard lock(mu_);
            return pair_;
          },
          nullptr);
      tcpm_->Route(Rule::kAny, TLSHandshakeSink(tls, tlsm_, limits));
    } else {
      tcpm_->Route(Rule::kGRPC, GRPCSink(io_, grpc_));
    }
    serving_ = std::thread([this, fd = (*listener)->Release()] { tcpm_->Serve(fd); });
  }
  ~Port() {
    tcpm_->Close();
    if (tlsm_) tlsm_->Close();
    http_->Close();
    if (https_) https_->Close();
    grpc_->Shutdown();
    serving_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetCertificate(std::shared_ptr<const tls::KeyPair> pair) {
    std::lock_guard lock(mu_);
    pair_ = std::move(pair);
  }

  errors::Result<std::string> CallVersion(bool over_tls) const {
    std::optional<tls::ClientConfig> tls;
    if (over_tls) tls = tls::ClientConfig{.insecure_skip_verify = true, .alpn = {"h2"}};
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    auto conn = grpc::BlockingNewClient(ctx, "tcp", Addr(), tls);
    cancel();
    if (!conn) return std::unexpected(conn.error());
    auto reply = grpc::Invoke(*conn, versionpkg::kVersion, {}, grpc::Empty{});
    conn->Close();
    if (!reply) return std::unexpected(reply.error());
    return reply->version;
  }

 private:
  std::shared_ptr<IOThread> io_;
  grpc::Registry registry_;
  std::shared_ptr<grpc::Server> grpc_;
  std::shared_ptr<httpserver::Server> http_, https_;
  std::shared_ptr<Mux> tcpm_, tlsm_;
  std::mutex mu_;
  std::shared_ptr<const tls::KeyPair> pair_;
  std::thread serving_;
  int port_ = 0;
};

TEST(ConnectionSortingTest, PlainPortServesHTTP1AndGRPCAndDropsOtherHTTP2) {
  Port port(false);
  struct Case {
    std::vector<std::string> curl;
    std::string want;
  };
  const Case cases[] = {
      {{"-X", "PATCH", "-d", "{}"}, "PATCH /api/v1/x by http"},
      {{}, "GET /api/v1/x by http"},
      {{"-X", "DELETE"}, "DELETE /api/v1/x by http"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"curl", "-sS"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    args.push_back("http://" + port.Addr() + "/api/v1/x");
    auto out = RunProgram(args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  auto version = port.CallVersion(false);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "v9");
  // HTTP/2 that is not gRPC (a browser's) is closed without an answer.
  auto h2 = RunProgram({"curl", "-sS", "--http2-prior-knowledge", "http://" + port.Addr() + "/"});
  ASSERT_FALSE(h2);
  EXPECT_THAT(h2.error().message(), ::testing::AnyOf(HasSubstr("Recv failure"),
                                                     HasSubstr("connection"), HasSubstr("closed")));
  // A TLS handshake on the plain port is closed too.
  EXPECT_FALSE(RunProgram({"curl", "-sSk", "https://" + port.Addr() + "/"}));
}

TEST(ConnectionSortingTest, TLSPortPrefersHTTP1AndStillServesGRPCOverH2) {
  Port port(true);
  // A plain request on the TLS port reaches the plain-HTTP server beside it.
  auto plain = RunProgram({"curl", "-sS", "http://" + port.Addr() + "/x"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "GET /x by http");
  // curl offers h2 and http/1.1: it is given http/1.1 and so reaches the HTTPS server.
  auto https =
      RunProgram({"curl", "-sSk", "-w", " %{http_version}", "https://" + port.Addr() + "/x"});
  ASSERT_TRUE(https) << https.error().message();
  EXPECT_EQ(*https, "GET /x by https 1.1");
  struct Case {
    std::string offer;
    std::string chosen;
  };
  for (const Case& c :
       {Case{"h2,http/1.1", "http/1.1"}, Case{"http/1.1,h2", "http/1.1"}, Case{"h2", "h2"}}) {
    auto out = RunProgram({"openssl", "s_client", "-connect", port.Addr(), "-alpn", c.offer});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_THAT(*out, HasSubstr("ALPN protocol: " + c.chosen)) << c.offer;
  }
  // A gRPC client offers h2 only.
  auto version = port.CallVersion(true);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "v9");
}

TEST(ConnectionSortingTest, TLSTakesTheCertificateOfTheMomentAtEachHandshake) {
  Port port(true);
  auto subject = [&] {
    auto out = RunProgram({"openssl", "s_client", "-connect", port.Addr()});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  };
  EXPECT_THAT(subject(), HasSubstr("O = First"));
  port.SetCertificate(MakePair("Second"));
  EXPECT_THAT(subject(), HasSubstr("O = Second"));
}

// Silent clients, from another process: connections that start a TLS handshake and stop, and
// connections that send nothing, are closed at the time limit, and past the bound the oldest
// make room at once; a client that speaks is served all the same.
TEST(ConnectionSortingTest, SilentConnectionsAreClosedAtTheTimeLimitAndPastTheBound) {
  Port port(true, {.timeout = std::chrono::milliseconds(2000), .max_waiting = 3});
  const std::string at = port.Addr();
  // Opens five connections of each kind and prints, for each in order, the seconds until the
  // server closed it (from its own connect), after a plain request of its own was answered.
  const std::string script = R"(
import socket, sys, time, select
host, port = sys.argv[1].rsplit(':', 1)
opened = []
for first in [b'\x16\x03\x01\x02\x00'] * 5 + [b''] * 5:
    s = socket.create_connection((host, int(port)))
    if first:
        s.sendall(first)
    opened.append((s, time.monotonic()))
    time.sleep(0.05)
c = socket.create_connection((host, int(port)))
c.sendall(b'GET /speaks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
print(c.makefile('rb').readline().decode().strip())
closed = {}
while len(closed) < len(opened) and time.monotonic() - opened[0][1] < 15:
    ready, _, _ = select.select([s for s, _ in opened if s not in closed], [], [], 0.05)
    for s in ready:
        if s.recv(4096) == b'':
            closed[s] = time.monotonic()
print(' '.join('%.2f' % (closed[s] - t) if s in closed else 'open' for s, t in opened))
)";
  auto out = RunProgram({"python3", "-c", script, at});
  ASSERT_TRUE(out) << out.error().message();
  std::istringstream lines(*out);
  std::string status, times;
  std::getline(lines, status);
  std::getline(lines, times);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  std::istringstream each(times);
  std::vector<double> closed_after;
  for (std::string t; each >> t;) {
    ASSERT_NE(t, "open") << times;
    closed_after.push_back(std::stod(t));
  }
  ASSERT_EQ(closed_after.size(), 10u) << times;
  // Handshakes begun: the first two made room for the later ones, the last three waited out
  // the limit. Silent ones: so too, and the third made room for the client that spoke.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const bool made_room = i < 2 || (i >= 5 && i < 8);
    if (made_room) {
      EXPECT_LT(closed_after[i], 1.5) << times;
    } else {
      EXPECT_GE(closed_after[i], 1.5) << times;
    }
  }
}

}  // namespace
}  // namespace vuvedu::server
