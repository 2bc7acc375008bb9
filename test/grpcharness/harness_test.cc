// An independent gRPC implementation (@grpc/grpc-js, run by node) talks to the harness: the
// wire format is real gRPC, not merely something our own client understands.
#include "test/grpcharness/harness.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/grpcharness/echo.h"

namespace vuvedu::grpcharness {
namespace {

// Collects the command's standard output until it closes, then waits for its exit. If popen fails,
// `status` is not written, so a caller should set it to a failing value first.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  *status = ::pclose(p);
  return out;
}

TEST(Harness, NodeGrpcPeerCallsUnaryAndServerStream) {
  const std::filesystem::path dir = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
  if (!std::filesystem::exists(dir / "node_modules" / "@grpc" / "grpc-js")) {
    GTEST_SKIP() << "test/node/node_modules is missing: run scripts/setup (npm install) to get "
                    "the @grpc/grpc-js peer";
  }
  Harness h;
  h.registry().Unary(kEchoUnary, [](grpc::ServerCall& call, const Echo& e) -> errors::Result<Echo> {
    // The expected reply, hello/from-node with 42, proves that the peer's text hello, its metadata
    // entry token and its count of 41 arrived.
    return Echo{e.text + "/" + call.MetadataValue("token").value_or(""), e.count + 1};
  });
  h.registry().ServerStream(kEchoServerStream, [](grpc::ServerCall&, const Echo& e,
                                                  grpc::ServerWriter<Echo>& out) -> errors::Status {
    // A count of 3 gives messages 1, 2 and 3; zero or less gives an empty stream that still ends
    // with success.
    for (int i = 1; i <= e.count; ++i) {
      if (auto st = out.Send(Echo{e.text, i}); !st) return st;
    }
    return {};
  });
  ASSERT_TRUE(h.Start());

  int status = -1;
  // With 2>&1 node's error messages land in `out`, so a failed expectation below shows them.
  std::string out = RunCommand("node " + (dir / "grpc_peer.js").string() + " " + h.address() + " 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"kind\":\"unary\",\"text\":\"hello/from-node\",\"count\":42}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":1}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":2}\n"
            "{\"kind\":\"stream\",\"text\":\"tick\",\"count\":3}\n");
}

}  // namespace
}  // namespace vuvedu::grpcharness
