#include "util/grpc/client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/server.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;
using grpcharness::kEchoClientStream;
using grpcharness::kEchoServerStream;
using grpcharness::kEchoUnary;

// Registers echo handlers: unary answers the "token" metadata, the server stream sends
// `count` numbered messages, the client stream sums the counts it receives. A text of "wait"
// blocks until the call's context ends and reports why; a text of "fail" answers NotFound.
void RegisterEcho(Registry& r, std::atomic<bool>* saw_end = nullptr) {
  r.Unary(kEchoUnary, [saw_end](ServerCall& call, const Echo& req) -> errors::Result<Echo> {
    if (req.text == "fail") return errors::Fail(errors::Error(errors::Code::kNotFound, "no such echo"));
    if (req.text == "wait") {
      call.context().Wait();
      if (saw_end) *saw_end = true;
      return errors::Fail(*call.context().Err());
    }
    return Echo{call.MetadataValue("token").value_or("<none>"), req.count + 1};
  });
  r.ServerStream(kEchoServerStream,
                 [](ServerCall& call, const Echo& req, ServerWriter<Echo>& out) -> errors::Status {
                   for (int i = 0; i < req.count; ++i) {
                     if (auto st = out.Send(Echo{req.text, i}); !st) return st;
                   }
                   if (req.text == "wait") call.context().Wait();
                   return {};
                 });
  r.ClientStream(kEchoClientStream,
                 [](ServerCall&, ServerReader<Echo>& in) -> errors::Result<Echo> {
                   Echo sum{"sum", 0};
                   while (true) {
                     auto m = in.Recv();
                     if (!m) return std::unexpected(m.error());
                     if (!*m) return sum;
                     sum.count += (*m)->count;
                   }
                 });
}

class CallTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<grpcharness::Harness>(grpcharness::HarnessOptions{.tls = GetParam()});
    RegisterEcho(harness_->registry(), &saw_end_);
    ASSERT_TRUE(harness_->Start());
    conn_ = harness_->Connect();
  }
  std::atomic<bool> saw_end_{false};
  std::unique_ptr<grpcharness::Harness> harness_;
  Connection conn_;
};

TEST_P(CallTest, UnaryCarriesMetadata) {
  auto reply = Invoke(conn_, kEchoUnary, {.metadata = {{"token", "secret-token"}}}, Echo{"hi", 41});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (Echo{"secret-token", 42}));
}

TEST_P(CallTest, MetadataGrpcCannotSendFailsTheCall) {
  struct Case {
    std::string key, value, message;
  } cases[] = {
      {"X Team", "a", "header key \"x team\" contains illegal characters not in [0-9a-z-_.]"},
      {"token", "abc\n", "header key \"token\" contains value with non-printable ASCII characters"},
      {"team", "caf\xc3\xa9", "header key \"team\" contains value with non-printable ASCII characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CallOptions opts{.metadata = {{c.key, c.value}}};
    auto reply = Invoke(conn_, kEchoUnary, opts, Echo{"hi", 0});
    ASSERT_FALSE(reply);
    EXPECT_EQ(errors::CodeOf(reply.error()), errors::Code::kInternal);
    EXPECT_EQ(StatusMessage(reply.error()), c.message);
    EXPECT_FALSE(OpenServerStream(conn_, kEchoServerStream, opts, Echo{"n", 1}));
  }
  // Binary values may hold any byte; upper-case keys are lowered.
  auto reply = Invoke(conn_, kEchoUnary,
                      {.metadata = {{"Token", "ok"}, {"blob-bin", std::string("\0\xff", 2)}}},
                      Echo{"hi", 0});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "ok");
}

TEST_P(CallTest, ErrorsKeepTheirCode) {
  auto reply = Invoke(conn_, kEchoUnary, {}, Echo{"fail", 0});
  ASSERT_FALSE(reply);
  EXPECT_EQ(errors::CodeOf(reply.error()), errors::Code::kNotFound);
  EXPECT_EQ(reply.error().message(), "rpc error: code = NotFound desc = no such echo");
  EXPECT_EQ(StatusMessage(reply.error()), "no such echo");

  Method<Echo, Echo> unknown{"/test.EchoService/Missing", StreamKind::kUnary};
  auto missing = Invoke(conn_, unknown, {}, Echo{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kUnimplemented);
}

TEST_P(CallTest, DeadlineEndsTheCallOnBothSides) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  auto reply = Invoke(conn_, kEchoUnary, {.ctx = ctx}, Echo{"wait", 0});
  cancel();
  ASSERT_FALSE(reply);
  EXPECT_EQ(errors::CodeOf(reply.error()), errors::Code::kDeadlineExceeded);
  for (int i = 0; i < 100 && !saw_end_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_end_);
}

TEST_P(CallTest, ServerStreamDeliversAllThenEnds) {
  auto stream = OpenServerStream(conn_, kEchoServerStream, {}, Echo{"n", 3});
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::int64_t> got;
  while (true) {
    auto m = stream->Recv();
    ASSERT_TRUE(m) << m.error().message();
    if (!*m) break;
    got.push_back((*m)->count);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_P(CallTest, CancellingTheContextEndsAServerStream) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto stream = OpenServerStream(conn_, kEchoServerStream, {.ctx = ctx}, Echo{"wait", 1});
  ASSERT_TRUE(stream);
  auto first = stream->Recv();
  ASSERT_TRUE(first && *first);
  cancel();
  auto next = stream->Recv();
  ASSERT_FALSE(next);
  EXPECT_EQ(errors::CodeOf(next.error()), errors::Code::kCanceled);
}

TEST_P(CallTest, ClientStreamSums) {
  auto writer = OpenClientStream(conn_, kEchoClientStream, {});
  ASSERT_TRUE(writer);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(writer->Send(Echo{"x", i}));
  auto sum = writer->CloseAndRecv();
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, (Echo{"sum", 10}));
}

INSTANTIATE_TEST_SUITE_P(Transport, CallTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST(Connection, ClosedConnectionFailsCalls) {
  grpcharness::Harness h;
  RegisterEcho(h.registry());
  ASSERT_TRUE(h.Start());
  Connection conn = h.Connect();
  conn.Close();
  auto reply = Invoke(conn, kEchoUnary, {}, Echo{});
  ASSERT_FALSE(reply);
}

}  // namespace
}  // namespace vuvedu::grpc
