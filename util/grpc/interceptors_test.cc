#include "util/grpc/interceptors.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "util/context/context.h"
#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::grpc {
namespace {

using errors::Code;
using errors::Error;

errors::Status RunPassing(const ServerInterceptor& ic, ServerCall& call) {
  return ic(call, [](ServerCall&) -> errors::Status { return {}; });
}

ServerCall CallWithAgent(const std::string& agent) {
  Metadata md;
  if (!agent.empty()) md.emplace("user-agent", agent);
  return ServerCall(MethodInfo{"/version.VersionService/Version"}, context::Background(), md, "",
                    nullptr);
}

TEST(UserAgentInterceptor, EnforcesTheClientVersion) {
  struct Case {
    std::string agent;
    std::optional<Code> want;
    std::string want_msg;
  };
  auto ic = UserAgentInterceptor("vuvedu-client", ">= 1.4.0");
  for (const Case& c : std::vector<Case>{
           {"vuvedu-client/2.3.1-qmv grpc-c++/1.51.1", std::nullopt, ""},
           {"vuvedu-client/v1.4.0", std::nullopt, ""},
           {"Mozilla/5.0 (X11; Linux x86_64)", std::nullopt, ""},
           {"", std::nullopt, ""},
           {"vuvedu-client/1.3.9", Code::kFailedPrecondition,
            "unsatisfied client version constraint: 1.3.9 is less than 1.4.0"},
           {"grpc-go/1.15.0", Code::kFailedPrecondition,
            "unsatisfied client version constraint: >= 1.4.0"},
           {"grpc-go/1.10.0", Code::kFailedPrecondition,
            "unsatisfied client version constraint: >= 1.4.0"},
           // Only a lone default agent is refused.
           {"grpc-go/1.15.0 vuvedu-client/2.0.0", std::nullopt, ""},
           // The part after the first "-" is ignored.
           {"vuvedu-client/2.0.0-rc1", std::nullopt, ""},
           {"vuvedu-client/banana grpc-go/1.60.0", Code::kInvalidArgument,
            "could not parse version from user-agent: vuvedu-client/banana"},
       }) {
    SCOPED_TRACE(c.agent);
    ServerCall call = CallWithAgent(c.agent);
    auto st = RunPassing(ic, call);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::CodeOf(st.error()), *c.want);
    EXPECT_EQ(st.error().message(), c.want_msg);
  }
}

// The user agent a connection sends reaches the interceptor through real gRPC metadata.
TEST(UserAgentInterceptor, SeesTheConnectionsUserAgent) {
  grpcharness::Harness h;
  h.registry().AddInterceptor(UserAgentInterceptor("vuvedu-client", ">= 1.4.0"));
  h.registry().Unary(grpcharness::kEchoUnary,
                     [](ServerCall&, const grpcharness::Echo& e) -> errors::Result<grpcharness::Echo> {
                       return e;
                     });
  ASSERT_TRUE(h.Start());
  auto old = Invoke(h.Connect({.user_agent = "vuvedu-client/1.3.0"}), grpcharness::kEchoUnary, {},
                    grpcharness::Echo{});
  ASSERT_FALSE(old);
  EXPECT_EQ(errors::CodeOf(old.error()), Code::kFailedPrecondition);
  EXPECT_TRUE(Invoke(h.Connect({.user_agent = "vuvedu-client/2.0.0-qmv"}), grpcharness::kEchoUnary,
                     {}, grpcharness::Echo{}));
}

// Every row of the mapping, in its order; each error reaches the mapping wrapped, as handlers
// return it. A Kubernetes error keeps the whole text, and so does the end of a context; any other
// status answers with its own code and message, without the wrapping text.
TEST(KubeErrToGRPC, MapsKubernetesErrors) {
  namespace r = kube::reason;
  struct Case {
    std::string row;
    Error in;
    Code want;
    // Empty: the whole text.
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not found", kube::NewNotFound("applications", "guestbook"), Code::kNotFound},
           {"already exists", kube::NewAlreadyExists("applications", "guestbook"),
            Code::kAlreadyExists},
           {"invalid",
            kube::ErrorFromStatus(kube::InvalidStatus("Application", "guestbook", "bad spec"), 422),
            Code::kInvalidArgument},
           {"method not supported", kube::NewMethodNotSupported("applications", "patch"),
            Code::kUnimplemented},
           {"service unavailable",
            kube::ErrorFromStatus(kube::StatusBody(503, r::kServiceUnavailable, "down"), 503),
            Code::kUnavailable},
           {"bad request", kube::ErrorFromStatus(kube::BadRequestStatus("bad"), 400),
            Code::kFailedPrecondition},
           {"unauthorized",
            kube::ErrorFromStatus(kube::StatusBody(401, r::kUnauthorized, "who"), 401),
            Code::kUnauthenticated},
           {"forbidden", kube::ErrorFromStatus(kube::StatusBody(403, r::kForbidden, "no"), 403),
            Code::kPermissionDenied},
           {"timeout", kube::ErrorFromStatus(kube::StatusBody(504, r::kTimeout, "slow"), 504),
            Code::kDeadlineExceeded},
           {"server timeout",
            kube::ErrorFromStatus(kube::StatusBody(500, r::kServerTimeout, "busy"), 500),
            Code::kUnavailable},
           {"conflict", kube::NewConflict("applications", "guestbook", "stale"), Code::kAborted},
           {"too many requests",
            kube::ErrorFromStatus(kube::StatusBody(429, r::kTooManyRequests, "slow down"), 429),
            Code::kResourceExhausted},
           {"internal error",
            kube::ErrorFromStatus(kube::StatusBody(500, r::kInternalError, "oops"), 500),
            Code::kInternal},
           {"other gRPC status", StatusError(Code::kCanceled, "gone away"), Code::kCanceled,
            "gone away"},
           {"other gRPC status", StatusError(Code::kDataLoss, "torn"), Code::kDataLoss, "torn"},
           {"a status with a Kubernetes code", Error(Code::kInvalidArgument, "bad name"),
            Code::kInvalidArgument, "bad name"},
           {"a status wrapped twice", Error::Wrap("inner", Error(Code::kNotFound, "no such key")),
            Code::kNotFound, "no such key"},
           {"a context's end", context::DeadlineExceeded(), Code::kDeadlineExceeded},
           {"anything else", Error("boom"), Code::kUnknown},
       }) {
    SCOPED_TRACE(c.row);
    Error out = KubeErrToGRPC(Error::Wrap("failed", c.in));
    EXPECT_EQ(errors::CodeOf(out), c.want);
    EXPECT_EQ(out.message(), c.message.empty() ? "failed: " + c.in.message() : c.message);
  }
  // Unwrapped errors pass as they are.
  Error plain(Code::kInvalidArgument, "bad name");
  EXPECT_EQ(KubeErrToGRPC(plain).message(), "bad name");
}

TEST(GitErrToGRPC, RepositoryNotFound) {
  EXPECT_EQ(errors::CodeOf(GitErrToGRPC(Error("repository not found"))), Code::kNotFound);
  EXPECT_EQ(errors::CodeOf(GitErrToGRPC(StatusError(Code::kUnknown, "repository not found"))),
            Code::kNotFound);
  EXPECT_FALSE(GitErrToGRPC(Error("other")).code());
}

TEST(UnwrapGRPCStatus, FindsTheStatusOnTheChain) {
  auto st = UnwrapGRPCStatus(Error::Wrap("outer", StatusError(Code::kNotFound, "gone")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, Code::kNotFound);
  EXPECT_EQ(st->message, "gone");
  EXPECT_FALSE(UnwrapGRPCStatus(Error("plain")));
}

TEST(RecoveryInterceptor, TurnsExceptionsIntoInternal) {
  std::ostringstream out;
  log::Logger logger;
  logger.SetOutput(&out);
  ServerCall call = CallWithAgent("");
  auto st = RecoveryInterceptor(log::Entry(&logger))(
      call, [](ServerCall&) -> errors::Status { throw std::runtime_error("kaboom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(errors::CodeOf(st.error()), Code::kInternal);
  // The caller gets a generic text; the detail goes to the log only.
  EXPECT_EQ(st.error().message(), kRecoveredPanicMessage);
  EXPECT_NE(out.str().find("Recovered from panic: kaboom"), std::string::npos);
}

// A request with a password and claims with groups: the log line shows neither the password
// nor, at info level, the groups.
TEST(PayloadInterceptor, LogsRequestsWithoutSecrets) {
  std::ostringstream out;
  log::Default().SetOutput(&out);
  log::Default().SetFormatter({.format = log::Format::kJSON});
  auto ic = PayloadInterceptor(log::Entry(&log::Default()), true,
                               [](const ServerCall&) { return true; });
  nlohmann::json claims = {{"sub", "admin"}, {"groups", {"ops"}}};
  ServerCall call(MethodInfo{"/session.SessionService/Create"},
                  context::WithValue(context::Background(), "claims", claims), {}, "", nullptr);
  struct View : MessageView {
    nlohmann::json ToJSON() const override {
      return {{"username", "admin"}, {"password", "hunter2"}, {"nested", {{"bearerToken", "t"}}}};
    }
  };
  auto st = ic(call, [](ServerCall& c) -> errors::Status {
    c.NotifyReceived(View{});
    return {};
  });
  log::Default().SetOutput(nullptr);
  log::Default().SetFormatter({});
  ASSERT_TRUE(st);
  std::string line = out.str();
  EXPECT_NE(line.find("received unary call /session.SessionService/Create"), std::string::npos);
  EXPECT_NE(line.find("admin"), std::string::npos);
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("\\\"t\\\""), std::string::npos) << line;
  EXPECT_EQ(line.find("ops"), std::string::npos) << line;
}

// Fields named like a password, a token or another secret are masked at any depth; empty ones
// and unrelated names stay as they are, but for the passwords of URLs.
TEST(MaskSecrets, MasksFieldsNamedLikeSecrets) {
  nlohmann::json in = {
      {"username", "u"},
      {"passwd", "p1"},
      {"Password", "p2"},
      {"refresh_token", "t1"},
      {"repo", {{"sshPrivateKey", "k"}, {"tlsClientCertKey", "c"}}},
      {"items", {{{"bearerToken", "t2"}}, {{"clientSecret", "s"}}}},
      {"token", ""},
      {"name", "keep"},
      {"query", {{"repo", "https://u:pw@host/r.git"}, {"proxy", "http://t@p:3128"}}},
      {"sources", {"https://u:pw@host/a", "https://host/b"}}};
  nlohmann::json want = {
      {"username", "u"},
      {"passwd", "******"},
      {"Password", "******"},
      {"refresh_token", "******"},
      {"repo", {{"sshPrivateKey", "******"}, {"tlsClientCertKey", "******"}}},
      {"items", {{{"bearerToken", "******"}}, {{"clientSecret", "******"}}}},
      {"token", ""},
      {"name", "keep"},
      {"query", {{"repo", "https://u:xxxxx@host/r.git"}, {"proxy", "http://xxxxx@p:3128"}}},
      {"sources", {"https://u:xxxxx@host/a", "https://host/b"}}};
  EXPECT_EQ(MaskSecrets(in), want);
}

}  // namespace
}  // namespace vuvedu::grpc
