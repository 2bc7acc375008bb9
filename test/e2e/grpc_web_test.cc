// The client's gRPC-web mode against the API server's own gRPC-web side, through the built
// program: asked for with --grpc-web in core mode, and fallen back to when gRPC is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/loopback/server.h"
#include "util/http/http.h"

namespace vuvedu::e2e {
namespace {

using ::testing::HasSubstr;

class GRPCWebE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cp_.AddApplication("guestbook");
    cp_.AddApplication("billing");
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
  }

  testcp::ControlPlane cp_;
  Program vuvedu_;
};

// In core mode the command's own server answers gRPC-web just as it answers gRPC.
TEST_F(GRPCWebE2E, CoreModeOverGRPCWeb) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"app", "list"},
                                               {"app", "get", "guestbook", "-o", "json"},
                                               {"account", "list"}}) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> native = args;
    native.push_back("--core");
    std::vector<std::string> web = native;
    web.push_back("--grpc-web");
    auto over_grpc = vuvedu_.Run(native);
    auto over_web = vuvedu_.Run(web);
    ASSERT_EQ(over_grpc.status, 0) << over_grpc.err;
    ASSERT_EQ(over_web.status, 0) << over_web.err;
    EXPECT_EQ(over_web.out, over_grpc.out);
  }
  auto version = vuvedu_.Run({"server-version", "--core", "--grpc-web", "--short"});
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("vuvedu-server: "));
  // An error answered by the server reaches the command as over gRPC.
  auto missing = vuvedu_.Run({"app", "get", "nope", "--core", "--grpc-web"});
  EXPECT_EQ(missing.status, 20);
  EXPECT_THAT(missing.err, HasSubstr("permission denied"));
}

// A front that speaks only HTTP/1.1 (as some proxies do) refuses gRPC: the client falls back to
// gRPC-web through it, says so, and gets its answers from the server behind.
TEST_F(GRPCWebE2E, FallsBackWhenGRPCIsRefused) {
  auto opts = testapiserver::Options(cp_);
  ASSERT_TRUE(opts) << opts.error().message();
  opts->disable_auth = true;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto built = server::BuildServer(ctx, *opts, {});
  ASSERT_TRUE(built) << built.error().message();
  std::unique_ptr<server::VuveDUServer> srv = std::move(*built);
  testapiserver::Serving serving;
  auto started = serving.Start(ctx, *srv);
  ASSERT_TRUE(started) << started.error().message();
  const std::string upstream = "http://" + serving.address();
  ASSERT_TRUE(serving.Healthy());

  loopback::Server front([upstream](const loopback::Request& req, loopback::Conn& conn) {
    if (req.method == "PRI") {  // the HTTP/2 preface
      conn.Write(loopback::Response(505, "text/plain", "HTTP/2 is not spoken here\n"));
      return;
    }
    http::CurlTransport to_server;
    http::Request out{.method = req.method, .url = upstream + req.target};
    for (const auto& [name, value] : req.headers) {
      if (name != "host" && name != "content-length" && name != "connection") {
        out.header[name] = {value};
      }
    }
    out.body = req.body;
    auto answer = to_server.RoundTrip(out);
    if (!answer) {
      conn.Write(loopback::Response(502, "text/plain", answer.error().message()));
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer->status) + " OK\r\n";
    for (const auto& [name, values] : answer->header) {
      if (name == "Transfer-Encoding" || name == "Content-Length" || name == "Connection") continue;
      for (const auto& v : values) head += name + ": " + v + "\r\n";
    }
    head +=
        "Content-Length: " + std::to_string(answer->body.size()) + "\r\nConnection: close\r\n\r\n";
    conn.Write(head + answer->body);
  });
  ASSERT_TRUE(front.Start());

  auto run = vuvedu_.Run({"app", "list", "-o", "name", "--server", front.address(), "--plaintext"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "vorncd/billing\nvorncd/guestbook\n");
  EXPECT_THAT(run.err, HasSubstr("Use flag --grpc-web in grpc calls"));
  cancel();
  serving.Stop();
}

}  // namespace
}  // namespace vuvedu::e2e
