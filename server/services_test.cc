// The gRPC chain of the API server, served over real gRPC on loopback.
#include "server/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/repository/repository.h"
#include "pkg/apiclient/session/session.h"
#include "platform/kube/status.h"
#include "server/escaped_path.h"
#include "server/grpc_metrics.h"
#include "test/env/log_capture.h"
#include "test/env/scoped_env.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"
#include "util/grpc/interceptors.h"

namespace vuvedu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace appsvc = ::vuvedu::apiclient::application;
namespace clustersvc = ::vuvedu::apiclient::cluster;
namespace reposvc = ::vuvedu::apiclient::repository;
namespace sessionsvc = ::vuvedu::apiclient::session;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The first log line holding `needle`.
std::string LineWith(const std::string& text, std::string_view needle) {
  // The match is widened to the newline before it and the newline after it. Without a match the
  // result is "", which fails a HasSubstr check but would pass a Not(HasSubstr) one, so a negative
  // check on a line needs a positive one beside it.
  auto at = text.find(needle);
  if (at == std::string::npos) return "";
  auto begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // On a last line without a newline, find gives npos; npos - begin is still larger than what
  // remains, and substr cuts the count to the end of the text.
  return text.substr(begin, text.find('\n', at) - begin);
}

// Handlers that fail in the ways the inner steps translate, behind the whole chain. The outer
// steps (request log, metrics) see the translated codes; the throwing handler answers Internal
// with a generic text while its detail stays in the log.
TEST(InterceptorChain, OuterStepsSeeTranslatedCodes) {
  testenv::LogCapture logs;
  grpcharness::Harness h;
  // The chain and the test share this object, so the counters can be read here after the calls.
  auto metrics = std::make_shared<ServerMetrics>(false);
  AddInterceptorChain(h.registry(), {.metrics = metrics});
  h.registry().Unary(
      clustersvc::kGet,
      [](grpc::ServerCall&, const clustersvc::ClusterQuery&) -> errors::Result<v1alpha1::Cluster> {
        // A Kubernetes status error, which the chain has to turn into the gRPC code NotFound.
        return std::unexpected(kube::NewNotFound("clusters", "far"));
      });
  h.registry().Unary(
      reposvc::kGet,
      [](grpc::ServerCall&, const reposvc::RepoQuery&) -> errors::Result<v1alpha1::Repository> {
        // This error is built without a code; its text is all that the "repository not found" step
        // can go by.
        return std::unexpected(errors::Error("repository not found"));
      });
  h.registry().Unary(appsvc::kGet,
                     [](grpc::ServerCall&,
                        const appsvc::ApplicationQuery&) -> errors::Result<v1alpha1::Application> {
                       // The exception must end in the recovery step, or no answer would come back
                       // as Internal. The word "hunter2" marks the detail, so the checks below can
                       // follow where it turns up.
                       throw std::runtime_error("lost the hunter2 cache");
                     });
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();

  auto cluster = grpc::Invoke(conn, clustersvc::kGet, {}, clustersvc::ClusterQuery{.server = "x"});
  ASSERT_FALSE(cluster);
  EXPECT_EQ(errors::CodeOf(cluster.error()), errors::Code::kNotFound);
  auto repo = grpc::Invoke(conn, reposvc::kGet, {}, reposvc::RepoQuery{.repo = "r"});
  ASSERT_FALSE(repo);
  EXPECT_EQ(errors::CodeOf(repo.error()), errors::Code::kNotFound);
  auto app = grpc::Invoke(conn, appsvc::kGet, {}, appsvc::ApplicationQuery{.name = "guestbook"});
  ASSERT_FALSE(app);
  EXPECT_EQ(errors::CodeOf(app.error()), errors::Code::kInternal);
  // The client gets the fixed recovery text and none of what the exception said.
  EXPECT_EQ(grpc::StatusMessage(app.error()), grpc::kRecoveredPanicMessage);

  // The labels are call type, service, method and code. Metrics placed inside the translating
  // steps would not have counted this call under NotFound.
  EXPECT_EQ(metrics->handled().Value({"unary", "cluster.ClusterService", "Get", "NotFound"}), 1);
  EXPECT_EQ(metrics->handled().Value({"unary", "repository.RepositoryService", "Get", "NotFound"}),
            1);
  EXPECT_EQ(
      metrics->handled().Value({"unary", "application.ApplicationService", "Get", "Internal"}), 1);
  EXPECT_EQ(metrics->msg_received().Value({"unary", "cluster.ClusterService", "Get"}), 1);

  const std::string text = logs.Text();
  EXPECT_THAT(LineWith(text, "grpc.service=cluster.ClusterService"),
              HasSubstr("grpc.code=NotFound"));
  EXPECT_THAT(LineWith(text, "grpc.service=repository.RepositoryService"),
              HasSubstr("grpc.code=NotFound"));
  // The check for Internal also proves that the line was found; on an empty string the "hunter2"
  // check after it would pass without showing anything.
  const std::string app_line = LineWith(text, "grpc.service=application.ApplicationService");
  EXPECT_THAT(app_line, HasSubstr("grpc.code=Internal"));
  EXPECT_THAT(app_line, Not(HasSubstr("hunter2")));
  // The detail is still in the log, but on the recovery step's own line and not on the request
  // line.
  EXPECT_THAT(text, HasSubstr("Recovered from panic: lost the hunter2 cache"));
  // The request of the failed call is logged by the payload step before the handler ran.
  EXPECT_THAT(text, HasSubstr("received unary call /application.ApplicationService/Get"));
}

// Requests of the excluded methods are never logged; others are, with secret-named fields
// masked.
TEST(InterceptorChain, PayloadLoggingSkipsExcludedMethods) {
  // The size is pinned, so adding or removing an excluded method has to be matched here.
  EXPECT_EQ(PayloadLoggingExclusions().size(), 19u);
  testenv::LogCapture logs;
  grpcharness::Harness h;
  // Default options leave out the metrics, the access-token guard and the authentication, so the
  // calls below need no credentials.
  AddInterceptorChain(h.registry(), {});
  h.registry().Unary(sessionsvc::kCreate,
                     [](grpc::ServerCall&, const sessionsvc::SessionCreateRequest&)
                         -> errors::Result<sessionsvc::SessionResponse> { return {}; });
  h.registry().Unary(
      clustersvc::kGet,
      [](grpc::ServerCall&, const clustersvc::ClusterQuery&) -> errors::Result<v1alpha1::Cluster> {
        return {};
      });
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();
  ASSERT_TRUE(
      grpc::Invoke(conn, sessionsvc::kCreate, {},
                   sessionsvc::SessionCreateRequest{.username = "admin", .password = "hunter2"}));
  ASSERT_TRUE(grpc::Invoke(conn, clustersvc::kGet, {},
                           clustersvc::ClusterQuery{.server = "https://in.example.com"}));
  const std::string text = logs.Text();
  // The absence of this line means something only because the cluster call, logged in the same
  // capture, shows that the payload step was running.
  EXPECT_THAT(text, Not(HasSubstr("received unary call /session.SessionService/Create")));
  // The whole log is searched, so the password would be noticed on a line from another step as
  // well.
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("received unary call /cluster.ClusterService/Get"));
  // The server address is part of the request, so this shows that the content is logged and not
  // just the method name.
  EXPECT_THAT(text, HasSubstr("in.example.com"));
}

// The core-mode access token guards every method, also those whose own authentication step
// drops the server's refusal.
TEST(InterceptorChain, AuthenticationStep) {
  // Counts the runs of the server's check, which tells a refusal by the token guard (no run) from
  // one by the check itself.
  int authenticated = 0;
  AuthenticateFunc refuse = [&authenticated](grpc::ServerCall&) -> errors::Status {
    ++authenticated;
    return std::unexpected(errors::Error(errors::Code::kUnauthenticated, "invalid session"));
  };
  std::map<std::string, AuthOverride, std::less<>> overrides;
  // Runs the server's check but ignores its answer, so for this service the token guard is all
  // that can still refuse a call.
  overrides.emplace("version.VersionService",
                    [](grpc::ServerCall& call, const AuthenticateFunc& auth) -> errors::Status {
                      (void)auth(call);
                      return {};
                    });
  auto step = AuthenticationInterceptor("secret-token", refuse, std::move(overrides));
  // Calls the step directly, without a server. The final handler succeeds, so a failure can only
  // come from the step. With nullopt the metadata key is absent, not present and empty.
  auto run = [&](std::string_view method, std::optional<std::string> token) {
    grpc::Metadata md;
    if (token) md.emplace("vuvedu-access-token", *token);
    grpc::ServerCall call(grpc::MethodInfo{method}, context::Background(), md, "", nullptr);
    return step(call, [](grpc::ServerCall&) -> errors::Status { return {}; });
  };
  // Without the token the call ends before the override runs, which is why the counter is still 0.
  EXPECT_FALSE(run("/version.VersionService/Version", std::nullopt));
  EXPECT_EQ(authenticated, 0);
  // With the token the override runs the check, raising the counter to 1, and drops its refusal,
  // so the call passes.
  EXPECT_TRUE(run("/version.VersionService/Version", "secret-token"));
  // The cluster service has no override, so the check's own error comes back unchanged and the
  // counter reaches 2.
  auto refused = run("/cluster.ClusterService/Get", "secret-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid session");
  EXPECT_EQ(authenticated, 2);
}

// Repository URLs escaped in REST paths reach the handler decoded; a bad escape ends the call
// before the handler; a cluster query without an identifier passes as it is.
TEST(InterceptorChain, EscapedPathSegmentsAreDecoded) {
  grpcharness::Harness h;
  // Atomic because the handler may run on a server thread while the test reads the count.
  std::atomic<int> handled = 0;
  // Only the decoding step is installed, so nothing else in the chain can change or refuse the
  // requests.
  h.registry().AddInterceptor(Bug21955WorkaroundInterceptor());
  h.registry().Unary(
      reposvc::kGet,
      [&handled](grpc::ServerCall&,
                 const reposvc::RepoQuery& q) -> errors::Result<v1alpha1::Repository> {
        ++handled;
        v1alpha1::Repository out;
        // Echoes the received URL, which lets the client side check what the handler saw.
        out.repo = q.repo;
        return out;
      });
  h.registry().Unary(clustersvc::kGet,
                     [](grpc::ServerCall&,
                        const clustersvc::ClusterQuery& q) -> errors::Result<v1alpha1::Cluster> {
                       v1alpha1::Cluster out;
                       out.server = q.server + "|" + (q.id ? q.id->value : "<none>");
                       return out;
                     });
  ASSERT_TRUE(h.Start());
  auto conn = h.Connect();

  auto repo = grpc::Invoke(conn, reposvc::kGet, {},
                           reposvc::RepoQuery{.repo = "https%3A%2F%2Fgit.example.com%2Fa+b.git"});
  ASSERT_TRUE(repo) << repo.error().message();
  // "%3A" became ":" and each "%2F" became "/", while "+" became a space as in query strings, so a
  // literal plus has to arrive escaped as "%2B".
  EXPECT_EQ(repo->repo, "https://git.example.com/a b.git");

  // "%3A" is a valid escape but "%zz" has no hex digits, and one bad escape is enough to refuse
  // the whole value.
  auto bad = grpc::Invoke(conn, reposvc::kGet, {}, reposvc::RepoQuery{.repo = "https%3A%zzgit"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(grpc::StatusMessage(bad.error()), "invalid URL escape \"%zz\"");
  // Still 1 from the first call: the refused one did not reach the handler.
  EXPECT_EQ(handled, 1);

  auto cluster = grpc::Invoke(conn, clustersvc::kGet, {},
                              clustersvc::ClusterQuery{.server = "https%3A%2F%2Fk8s"});
  ASSERT_TRUE(cluster) << cluster.error().message();
  // Without an identifier the server field keeps its escapes.
  EXPECT_EQ(cluster->server, "https%3A%2F%2Fk8s|<none>");
  auto by_id =
      grpc::Invoke(conn, clustersvc::kGet, {},
                   clustersvc::ClusterQuery{
                       .id = clustersvc::ClusterID{.type = "url", .value = "https%3A%2F%2Fk8s"}});
  ASSERT_TRUE(by_id) << by_id.error().message();
  // Here the identifier's value was decoded. The server field was not set, hence nothing before
  // the "|".
  EXPECT_EQ(by_id->server, "|https://k8s");
}

}  // namespace
}  // namespace vuvedu::server
