#include "util/grpc/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test/env/eventually.h"
#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/server.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;
using grpcharness::kEchoClientStream;
using grpcharness::kEchoServerStream;
using grpcharness::kEchoUnary;

// What the echo handlers saw: the last call's "token" metadata, and per token whether a call
// reached its handler and why the context of a waiting handler ended.
struct Seen {
  std::mutex mu;
  std::string token;
  std::set<std::string> started;
  std::map<std::string, errors::Code> ended;

  static std::string TokenOf(const ServerCall& call) {
    return call.MetadataValue("token").value_or("<none>");
  }
  void Record(const ServerCall& call) {
    std::lock_guard lock(mu);
    token = TokenOf(call);
    started.insert(token);
  }
  void RecordEnd(const ServerCall& call, const errors::Error& err) {
    std::lock_guard lock(mu);
    ended[TokenOf(call)] = errors::CodeOf(err);
  }
  // Blocks until the call's context ends, records why and fails with that reason.
  errors::Error WaitForEnd(const ServerCall& call) {
    call.context().Wait();
    errors::Error err = *call.context().Err();
    RecordEnd(call, err);
    return err;
  }
  bool Started(const std::string& token) {
    std::lock_guard lock(mu);
    return started.contains(token);
  }
  std::optional<errors::Code> AwaitEnded(const std::string& token) {
    std::optional<errors::Code> code;
    testenv::Eventually(
        [&] {
          std::lock_guard lock(mu);
          if (auto it = ended.find(token); it != ended.end()) code = it->second;
          return code.has_value();
        },
        std::chrono::seconds(60));
    return code;
  }
};

// Registers echo handlers that record the call's "token" metadata. Unary answers the token
// and `count` + 1; the server stream sends `count` numbered messages; the client stream sums
// the counts it receives and records why a receive failed. A text of "wait" blocks until the
// call's context ends, "fail" answers NotFound, and "big" answers a text of `count` bytes.
void RegisterEcho(Registry& r, Seen* seen) {
  r.Unary(kEchoUnary, [seen](ServerCall& call, const Echo& req) -> errors::Result<Echo> {
    seen->Record(call);
    if (req.text == "fail") {
      return errors::Fail(errors::Error(errors::Code::kNotFound, "no such echo"));
    }
    if (req.text == "wait") return errors::Fail(seen->WaitForEnd(call));
    if (req.text == "big") return Echo{std::string(req.count, 'x'), 0};
    return Echo{call.MetadataValue("token").value_or("<none>"), req.count + 1};
  });
  r.ServerStream(
      kEchoServerStream,
      [seen](ServerCall& call, const Echo& req, ServerWriter<Echo>& out) -> errors::Status {
        seen->Record(call);
        if (req.text == "big") return out.Send(Echo{std::string(req.count, 'x'), 0});
        for (int i = 0; i < req.count; ++i) {
          if (auto st = out.Send(Echo{req.text, i}); !st) return st;
        }
        if (req.text == "wait") return errors::Fail(seen->WaitForEnd(call));
        return {};
      });
  r.ClientStream(kEchoClientStream,
                 [seen](ServerCall& call, ServerReader<Echo>& in) -> errors::Result<Echo> {
                   seen->Record(call);
                   Echo sum{"sum", 0};
                   while (true) {
                     auto m = in.Recv();
                     if (!m) {
                       seen->RecordEnd(call, m.error());
                       return std::unexpected(m.error());
                     }
                     if (!*m) return sum;
                     if ((*m)->text == "wait") return errors::Fail(seen->WaitForEnd(call));
                     sum.count += (*m)->count;
                   }
                 });
}

constexpr StreamKind kKinds[] = {StreamKind::kUnary, StreamKind::kServerStream,
                                 StreamKind::kClientStream};

std::string KindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kUnary:
      return "unary";
    case StreamKind::kServerStream:
      return "server stream";
    case StreamKind::kClientStream:
      return "client stream";
    default:
      return "other";
  }
}

// One call of the echo method of `kind` with `request` (the client stream sends it once):
// the responses, or the call's error.
errors::Result<std::vector<Echo>> Call(const Connection& conn, StreamKind kind,
                                       const CallOptions& opts, const Echo& request) {
  std::vector<Echo> got;
  if (kind == StreamKind::kServerStream) {
    auto stream = OpenServerStream(conn, kEchoServerStream, opts, request);
    if (!stream) return std::unexpected(stream.error());
    while (true) {
      auto m = stream->Recv();
      if (!m) return std::unexpected(m.error());
      if (!*m) return got;
      got.push_back(**m);
    }
  }
  errors::Result<Echo> reply;
  if (kind == StreamKind::kUnary) {
    reply = Invoke(conn, kEchoUnary, opts, request);
  } else {
    auto writer = OpenClientStream(conn, kEchoClientStream, opts);
    if (!writer) return std::unexpected(writer.error());
    (void)writer->Send(request);  // a failed send ends the call: CloseAndRecv tells why
    if (request.text == "hold") opts.ctx.Wait();
    reply = writer->CloseAndRecv();
  }
  if (!reply) return std::unexpected(reply.error());
  got.push_back(*reply);
  return got;
}

class CallTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<grpcharness::Harness>(grpcharness::HarnessOptions{.tls = GetParam()});
    RegisterEcho(harness_->registry(), &seen_);
    ASSERT_TRUE(harness_->Start());
    conn_ = harness_->Connect();
  }
  Seen seen_;
  std::unique_ptr<grpcharness::Harness> harness_;
  Connection conn_;
};

TEST_P(CallTest, EveryKindCarriesMetadata) {
  for (StreamKind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    std::string token = "token-of-" + KindName(kind);
    std::replace(token.begin(), token.end(), ' ', '-');
    auto got = Call(conn_, kind, {.metadata = {{"token", token}}}, Echo{"n", 1});
    ASSERT_TRUE(got) << got.error().message();
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.token, token);
  }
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

// The streams have delivered or sent a message before the deadline passes; both sides see
// DeadlineExceeded, also a server that is reading from a client still sending.
TEST_P(CallTest, DeadlineEndsEveryKindOnBothSides) {
  struct Case {
    StreamKind kind;
    std::string text;
  };
  const std::vector<Case> cases{{StreamKind::kUnary, "wait"},
                                {StreamKind::kServerStream, "wait"},
                                {StreamKind::kClientStream, "wait"},
                                {StreamKind::kClientStream, "hold"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(KindName(c.kind) + " " + c.text);
    // The call must reach the server before its deadline for the server to see it pass; on a
    // loaded machine it may not within 200 ms, and then the case is tried with a longer one.
    for (int attempt = 0;; ++attempt) {
      std::string token = "deadline-" + std::to_string(i) + "-" + std::to_string(attempt);
      auto timeout = std::chrono::milliseconds(200) * (1 << attempt);
      auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
      auto got = Call(conn_, c.kind, {.ctx = ctx, .metadata = {{"token", token}}}, Echo{c.text, 1});
      cancel();
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kDeadlineExceeded)
          << got.error().message();
      auto ended = seen_.AwaitEnded(token);
      if (!ended && !seen_.Started(token) && attempt < 4) continue;
      EXPECT_EQ(ended, errors::Code::kDeadlineExceeded);
      break;
    }
  }
}

// A message above a limit of the connection fails its call with ResourceExhausted; the
// connection goes on serving.
TEST_P(CallTest, MessageSizeLimits) {
  Connection small =
      harness_->Connect({.max_send_message_size = 1024, .max_receive_message_size = 1024});
  struct Case {
    std::string name;
    StreamKind kind;
    Echo request;
  };
  for (const Case& c : std::vector<Case>{
           {"unary reply", StreamKind::kUnary, Echo{"big", 4096}},
           {"server stream reply", StreamKind::kServerStream, Echo{"big", 4096}},
           {"unary request", StreamKind::kUnary, Echo{std::string(4096, 'y'), 1}},
           {"server stream request", StreamKind::kServerStream, Echo{std::string(4096, 'y'), 1}},
           {"client stream request", StreamKind::kClientStream, Echo{std::string(4096, 'y'), 1}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Call(small, c.kind, {}, c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kResourceExhausted)
        << got.error().message();
    auto next = Call(small, c.kind, {}, Echo{"big", 512});
    ASSERT_TRUE(next) << next.error().message();
  }
  // The default limits are well above grpc's own 4 MB, both ways.
  constexpr std::size_t kFiveMB = 5 << 20;
  auto big = Call(conn_, StreamKind::kUnary, {}, Echo{"big", kFiveMB});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ((*big)[0].text.size(), kFiveMB);
  auto upload = Call(conn_, StreamKind::kClientStream, {}, Echo{std::string(kFiveMB, 'y'), 1});
  ASSERT_TRUE(upload) << upload.error().message();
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
  Seen seen;
  RegisterEcho(h.registry(), &seen);
  ASSERT_TRUE(h.Start());
  Connection conn = h.Connect();
  conn.Close();
  auto reply = Invoke(conn, kEchoUnary, {}, Echo{});
  ASSERT_FALSE(reply);
}

}  // namespace
}  // namespace vuvedu::grpc
