// The gRPC-web forwarder against the test endpoint: calls made with ordinary gRPC on the local
// socket reach the endpoint as gRPC-web requests, and each way the endpoint can answer maps to
// the caller's result.
#include "pkg/apiclient/grpcproxy.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "test/grpcharness/echo.h"
#include "test/grpcweb/endpoint.h"
#include "util/grpc/dial.h"

namespace vuvedu::apiclient {
namespace {

namespace webpeer = ::vuvedu::grpcweb;

using grpcharness::Echo;
using grpcharness::kEchoServerStream;
using grpcharness::kEchoUnary;

// Runs a real endpoint and a forwarder in front of it. Members are destroyed in reverse order, so
// when an assertion ends a test before its Release, the forwarder still stops before the endpoint
// goes away.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Unary(kEchoUnary, [](grpc::ServerCall& call, const Echo& e) -> errors::Result<Echo> {
      if (e.text == "missing") return errors::Fail(errors::Error(errors::Code::kNotFound, "no such echo"));
      // Echoes the two metadata values into the text, so a single reply shows what reached the
      // endpoint: "hi" with x-who "extra" and token "t0k" becomes "hi/extra/t0k".
      return Echo{e.text + "/" + call.MetadataValue("x-who").value_or("") + "/" +
                      call.MetadataValue("token").value_or(""),
                  e.count + 1};
    });
    registry_.ServerStream(kEchoServerStream, [](grpc::ServerCall& call, const Echo& e,
                                                 grpc::ServerWriter<Echo>& out) -> errors::Status {
      for (int i = 0; i < e.count; ++i) {
        if (auto st = out.Send(Echo{e.text, i}); !st) return st;
      }
      // Keeps the stream open after its messages until the call's context ends, so that only a
      // cancel can finish it.
      if (e.text == "forever") call.context().Wait();
      return {};
    });
    // The handlers are registered before the endpoint starts to serve.
    ASSERT_TRUE(endpoint_.Start());
    proxy_ = std::make_shared<GRPCWebProxy>(
        grpcweb::Target{.server_addr = endpoint_.address(), .plain_text = true},
        std::vector<std::string>{"X-Who:extra"});
  }

  grpc::Connection Dial(GRPCWebProxy::Hold& hold) {
    // The ten seconds bound only the dialling; the context is cancelled right after it, while the
    // connection stays in use.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    auto conn = grpc::BlockingNewClient(ctx, "unix", hold.address, std::nullopt);
    cancel();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure an
    // empty connection is returned.
    EXPECT_TRUE(conn) << conn.error().message();
    return conn.value_or(grpc::Connection());
  }

  grpc::Registry registry_;
  // Built from registry_, which therefore has to be declared before it.
  webpeer::Endpoint endpoint_{registry_};
  std::shared_ptr<GRPCWebProxy> proxy_;
};

TEST_F(ForwarderTest, UnaryAndServerStreamWithMetadataWhereExtraHeadersWin) {
  auto hold = proxy_->Use();
  ASSERT_TRUE(hold);
  grpc::Connection conn = Dial(*hold);
  // "x-who" is set by the call as well as by the forwarder's extra header, so the reply tells
  // which one won.
  grpc::CallOptions opts{.metadata = {{"token", "t0k"}, {"x-who", "call"}}};
  auto reply = grpc::Invoke(conn, kEchoUnary, opts, Echo{"hi", 1});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (Echo{"hi/extra/t0k", 2}));

  auto stream = grpc::OpenServerStream(conn, kEchoServerStream, {}, Echo{"tick", 3});
  ASSERT_TRUE(stream);
  std::vector<std::int64_t> counts;
  while (auto msg = stream->Recv()) {
    // Recv has two ways to end: an error ends the loop condition, while an empty message marks the
    // normal end of the stream.
    if (!*msg) break;
    counts.push_back((*msg)->count);
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 2}));
  auto seen = endpoint_.requests();
  ASSERT_FALSE(seen.empty());
  // The requests were recorded in order, so the first is the unary call.
  EXPECT_EQ(seen[0].target, "/test.EchoService/Unary");
  EXPECT_EQ(seen[0].headers["content-type"], "application/grpc-web+proto");
  EXPECT_EQ(seen[0].headers["x-who"], "extra");
  conn.Close();
  hold->Release();
}

// One connection goes through all the modes, so a failed call must also leave the forwarder usable
// for the next.
TEST_F(ForwarderTest, EachWayTheServerAnswersMapsToTheCallsResult) {
  struct Case {
    const char* name;
    webpeer::Mode mode;
    std::string text;
    errors::Code code;
    std::string message;
  } cases[] = {
      {"http 502", webpeer::Mode::kStatus502, "hi", errors::Code::kUnknown,
       "POST http://" + endpoint_.address() + "/test.EchoService/Unary failed with status code 502"},
      {"status in headers", webpeer::Mode::kStatusInHeaders, "missing", errors::Code::kNotFound,
       "no such echo"},
      {"status in trailer", webpeer::Mode::kNormal, "missing", errors::Code::kNotFound,
       "no such echo"},
      {"no trailer", webpeer::Mode::kNoTrailer, "hi", errors::Code::kUnknown, "unexpected EOF"},
      {"truncated frame", webpeer::Mode::kTruncatedFrame, "hi", errors::Code::kUnknown,
       "unexpected EOF"},
      {"frame above the size limit", webpeer::Mode::kHugeFrame, "hi", errors::Code::kUnknown,
       "grpc-web frame of 4294967295 bytes is larger than the limit of 209715200 bytes"},
  };
  auto hold = proxy_->Use();
  ASSERT_TRUE(hold);
  grpc::Connection conn = Dial(*hold);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.set_mode(c.mode);
    auto reply = grpc::Invoke(conn, kEchoUnary, {}, Echo{c.text, 1});
    ASSERT_FALSE(reply);
    EXPECT_EQ(errors::CodeOf(reply.error()), c.code);
    EXPECT_EQ(grpc::StatusMessage(reply.error()), c.message);
  }
  conn.Close();
  hold->Release();
}

TEST_F(ForwarderTest, CancellingALongStreamEndsTheCall) {
  auto hold = proxy_->Use();
  ASSERT_TRUE(hold);
  grpc::Connection conn = Dial(*hold);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // With a count of 1 the handler sends one message and then waits, so the second Recv below can
  // end only through the cancel.
  auto stream = grpc::OpenServerStream(conn, kEchoServerStream, {.ctx = ctx}, Echo{"forever", 1});
  ASSERT_TRUE(stream);
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  cancel();
  auto end = stream->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(errors::CodeOf(end.error()), errors::Code::kCanceled);
  conn.Close();
  hold->Release();
}

// Follows the hold count from 2 through 1 to 0 and checks the socket on disk at each step.
TEST_F(ForwarderTest, HoldsShareOneForwarderAndTheLastReleaseRemovesTheSocket) {
  auto first = proxy_->Use();
  auto second = proxy_->Use();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->address, second->address);
  const std::filesystem::path path = first->address;
  EXPECT_TRUE(path.filename().string().starts_with("vuvedu-"));
  // "vuvedu-.sock" has 12 characters, so with the 16 random letters the name has 28.
  EXPECT_EQ(path.filename().string().size(), std::string("vuvedu-.sock").size() + 16);
  auto perms = std::filesystem::status(path.parent_path()).permissions();
  // The mask leaves out the set-id and sticky bits and compares just the rwx bits with 0700.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(proxy_->users(), 2);

  first->Release();
  first->Release();  // a second release of the same hold changes nothing
  EXPECT_EQ(proxy_->users(), 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  second->Release();
  EXPECT_EQ(proxy_->users(), 0);
  // The whole folder has to be gone, not just the socket in it.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  EXPECT_EQ(proxy_->socket_path(), "");

  auto again = proxy_->Use();
  ASSERT_TRUE(again);
  // A restart makes a new folder and a new random name, so an address kept from the earlier run is
  // of no use.
  EXPECT_NE(again->address, path.string());
  again->Release();
}

// "/api/web/" loses its outer slashes and keeps the inner one, while "///" trims to nothing and
// gives the same URL as an empty root.
TEST(RequestURL, RootPathIsTrimmed) {
  struct Case {
    std::string root;
    bool plain;
    std::string want;
  } cases[] = {
      {"", false, "https://cd.example.com/version.VersionService/Version"},
      {"/api/web/", true, "http://cd.example.com/api/web/version.VersionService/Version"},
      {"///", false, "https://cd.example.com/version.VersionService/Version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    grpcweb::Target t{.server_addr = "cd.example.com", .plain_text = c.plain, .root_path = c.root};
    EXPECT_EQ(grpcweb::RequestURL(t, "/version.VersionService/Version"), c.want);
  }
}

// Covers mixed-case names, blanks after the colon, and escapes: %20 turns into a space and %22
// into a quote. Status 0 is no error, and an unreadable status counts as Unknown.
TEST(TrailerStatus, ReadsCodeAndPercentEncodedMessage) {
  EXPECT_FALSE(grpcweb::TrailerStatus("grpc-status:0\r\n"));
  auto err = grpcweb::TrailerStatus("Grpc-Status: 5\r\ngrpc-message: app%20%22x%22 gone\r\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::CodeOf(*err), errors::Code::kNotFound);
  EXPECT_EQ(grpc::StatusMessage(*err), "app \"x\" gone");
  EXPECT_EQ(errors::CodeOf(*grpcweb::TrailerStatus("grpc-status: x\r\n")), errors::Code::kUnknown);
}

}  // namespace
}  // namespace vuvedu::apiclient
