// An independent gRPC-web client (the grpc-web package, run by node) talks to the endpoint, so
// that its framing is checked by code nobody here wrote; the forwarder's tests rely on it.
#include "test/grpcweb/endpoint.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/grpcharness/echo.h"

namespace vuvedu::grpcweb {
namespace {

using grpcharness::Echo;

// Starts an endpoint with two handlers, lets the node script call them and compares its whole
// output as one string, so a missing, extra or reordered line fails the test.
TEST(Endpoint, GrpcWebPackageCallsUnaryAndServerStream) {
  const std::filesystem::path dir = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  // grpc-web is written for browsers; xhr2 supplies the XMLHttpRequest that it needs under node.
  if (!std::filesystem::exists(dir / "node_modules" / "grpc-web") ||
      !std::filesystem::exists(dir / "node_modules" / "xhr2")) {
    GTEST_SKIP() << "test/node/node_modules lacks grpc-web or xhr2: run scripts/setup (npm "
                    "install) to get the independent gRPC-web client";
  }
  grpc::Registry registry;
  registry.Unary(grpcharness::kEchoUnary,
                 [](grpc::ServerCall& call, const Echo& e) -> errors::Result<Echo> {
                   // The text "missing" selects the error path: kNotFound must reach the client as
                   // code 5 with its message intact.
                   if (e.text == "missing") {
                     return errors::Fail(errors::Error(errors::Code::kNotFound, "no such echo"));
                   }
                   return Echo{e.text + "/" + call.MetadataValue("token").value_or(""), e.count + 1};
                 });
  registry.ServerStream(grpcharness::kEchoServerStream,
                        [](grpc::ServerCall&, const Echo& e, grpc::ServerWriter<Echo>& out) -> errors::Status {
                          // Counting from 0 makes the first message carry a count of zero, which
                          // EncodeEcho leaves out, so the client has to fill in the default.
                          for (int i = 0; i < e.count; ++i) {
                            if (auto st = out.Send(Echo{e.text, i}); !st) return st;
                          }
                          return {};
                        });
  // Declared after the registry and so destroyed before it, as the endpoint keeps a reference.
  Endpoint endpoint(registry);
  ASSERT_TRUE(endpoint.Start());
  std::string command = "node " + (dir / "grpcweb_peer.js").string() + " http://" +
                        endpoint.address() + " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  // pclose waits for node to exit and gives its status; the loop above has read the output to its
  // end by then.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"kind\":\"unary\",\"text\":\"hello/from-web\",\"count\":42}\n"
            "{\"kind\":\"unary-error\",\"code\":5,\"message\":\"no such echo\"}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":0}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":1}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":2}\n"
            "{\"kind\":\"end\"}\n");
}

}  // namespace
}  // namespace vuvedu::grpcweb
