#include "server/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/repository/repository.h"
#include "pkg/apiclient/session/session.h"
#include "pkg/apiclient/version/version.h"
#include "server/escaped_path.h"
#include "server/services.h"

namespace vuvedu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace appsvc = ::vuvedu::apiclient::application;
namespace repopkg = ::vuvedu::apiclient::repository;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// A registry whose handlers echo what they received, behind an interceptor that records each
// call's metadata: the gateway reaches handlers through the chain.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    registry_.AddInterceptor([this](grpc::ServerCall& call, const grpc::Next& next) {
      metadata_ = call.metadata();
      call.AddHeader("served-by", "test");
      return next(call);
    });
    registry_.Unary(appsvc::kGet,
                    [](grpc::ServerCall&,
                       const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
                      if (q.name == "missing") {
                        return std::unexpected(errors::Error(errors::Code::kNotFound,
                                                             "applications \"missing\" not found"));
                      }
                      if (q.name == "secret") {
                        return std::unexpected(errors::Error(errors::Code::kInvalidArgument,
                                                             "repo https://u:pw@h/r.git refused"));
                      }
                      v1alpha1::Application app;
                      app.metadata.name = q.name;
                      app.metadata.annotations["query"] = codec::ToJSON(q);
                      return app;
                    });
    registry_.Unary(
        appsvc::kUpdate,
        [](grpc::ServerCall&,
           const appsvc::ApplicationUpdateRequest& r) -> errors::Result<v1alpha1::Application> {
          v1alpha1::Application app = r.application.value_or(v1alpha1::Application{});
          app.metadata.annotations["project"] = r.project;
          app.metadata.annotations["validate"] =
              r.validate ? (*r.validate ? "true" : "false") : "unset";
          return app;
        });
    registry_.Unary(
        repopkg::kGet,
        [](grpc::ServerCall&, const repopkg::RepoQuery& q) -> errors::Result<v1alpha1::Repository> {
          v1alpha1::Repository repo;
          repo.repo = q.repo;
          return repo;
        });
    registry_.ServerStream(
        appsvc::kPodLogs,
        [](grpc::ServerCall&, const appsvc::ApplicationPodLogsQuery& q,
           grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
          for (int i = 0; i < 2; ++i) {
            appsvc::LogEntry entry;
            entry.content = i == 0 ? codec::ToJSON(q) : "second";
            if (auto st = out.Send(entry); !st) return st;
          }
          if (q.filter == "fail") {
            return std::unexpected(errors::Error(errors::Code::kUnavailable, "pod went away"));
          }
          return {};
        });
    RegisterUnimplemented(registry_);
  }

  httpserver::Response Call(std::string method, std::string target, std::string body = "",
                            http::Header header = {}) {
    httpserver::Request request;
    request.method = std::move(method);
    request.target = target;
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.header = std::move(header);
    request.body = std::move(body);
    httpserver::Response response;
    // As the HTTP server streams: what a flush sends goes ahead of the rest of the body.
    std::string sent;
    response.flusher = [&sent](httpserver::Response& r) -> errors::Status {
      sent += r.body;
      r.body.clear();
      return {};
    };
    gateway_.Serve(request, response);
    response.body = sent + response.body;
    response.flusher = nullptr;
    return response;
  }

  static json Body(const httpserver::Response& r) { return json::parse(r.body, nullptr, false); }

  grpc::Registry registry_;
  Gateway gateway_{registry_, APIMethods()};
  grpc::Metadata metadata_;
};

// The request is made from the path, the body (whole or one field) and the query, each text
// read into its field's type; the answer is the response record's JSON.
TEST_F(GatewayTest, RequestsFromPathBodyAndQuery) {
  auto got = Call("GET",
                  "/api/v1/applications/guest%2Dbook?appNamespace=team&project=a&project=b"
                  "&refresh=hard&unknown=1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header["Content-Type"], std::vector<std::string>{"application/json"});
  json app = Body(got);
  EXPECT_EQ(app["metadata"]["name"], "guest-book");
  EXPECT_EQ(json::parse(app["metadata"]["annotations"]["query"].get<std::string>()),
            (json{{"name", "guest-book"},
                  {"refresh", "hard"},
                  {"appNamespace", "team"},
                  {"project", {"a", "b"}}}));
  // The record's own key order, not a sorted one.
  EXPECT_LT(got.body.find("\"metadata\""), got.body.find("\"spec\""));

  // A body field: the body is the application; the path names a field inside it, which wins
  // over the body's; query parameters fill the rest.
  auto updated = Call("PUT", "/api/v1/applications/from-path?project=p1&validate=false",
                      R"({"metadata":{"name":"from-body","namespace":"ns"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  app = Body(updated);
  EXPECT_EQ(app["metadata"]["name"], "from-path");
  EXPECT_EQ(app["metadata"]["namespace"], "ns");
  EXPECT_EQ(app["metadata"]["annotations"]["project"], "p1");
  EXPECT_EQ(app["metadata"]["annotations"]["validate"], "false");
}

// Faults of the request answer 400 with the decoder's text, which names the field.
TEST_F(GatewayTest, BadRequestsNameTheField) {
  struct Case {
    std::string name, method, target, body, message;
  };
  const Case cases[] = {
      {"not JSON", "PUT", "/api/v1/applications/a", R"({"metadata": {"name": )",
       "metadata.name: unexpected end of JSON input"},
      {"wrong type", "PUT", "/api/v1/applications/a", R"({"spec":{"project":7}})",
       "spec.project: expected a string, got number"},
      {"bool query", "GET", "/api/v1/applications/a/pods/p/logs?follow=yes", "",
       "invalid value \"yes\" for field follow: not a boolean"},
      {"integer query", "GET", "/api/v1/applications/a/pods/p/logs?tailLines=ten", "",
       "tailLines: invalid integer \"ten\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    json err = Body(r);
    EXPECT_EQ(err["code"], 3);
    EXPECT_THAT(err["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(err["details"], json::array());
  }
}

// Routes: a path no route has is 404, a route of another verb 405, a method no service
// registered 501 with its name; handler errors take their code's status.
TEST_F(GatewayTest, RoutingAndErrors) {
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/nothing", 404, "Not Found"},
      {"GET", "/api/v1/applications/a/b/c/d/e", 404, "Not Found"},
      {"POST", "/api/v1/applications/a", 405, "Method Not Allowed"},
      {"GET", "/api/v1/gpgkeys", 501, "method List of gpgkey.GPGKeyService is not implemented"},
      {"POST", "/api/v1/applications/manifestsWithFiles", 501,
       "method GetManifestsWithFiles of application.ApplicationService is not implemented"},
      {"GET", "/api/v1/applications/missing", 404, "applications \"missing\" not found"},
      {"GET", "/api/v1/applications/secret", 400, "repo https://u:xxxxx@h/r.git refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r)["message"], c.message);
  }
  // A method registered later is served without any change to the gateway.
  auto before = Call("GET", "/api/version");
  EXPECT_EQ(before.status, 501);
  registry_.Unary(apiclient::version::kVersion,
                  [](grpc::ServerCall&,
                     const grpc::Empty&) -> errors::Result<apiclient::version::VersionMessage> {
                    apiclient::version::VersionMessage v;
                    v.version = "v9";
                    return v;
                  });
  auto after = Call("GET", "/api/version");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Body(after)["Version"], "v9");
}

// Headers travel as metadata: under "grpcgateway-" (the cookie arrives as
// "grpcgateway-cookie"), "authorization" and the access token as they are, and
// "Grpc-Metadata-" headers without the prefix; what the handler sends back comes out as
// "Grpc-Metadata-" headers.
TEST_F(GatewayTest, HeadersAndMetadata) {
  auto r = Call("GET", "/api/v1/applications/a", "",
                {{"Cookie", {"vuvedu.token=a.b.c"}},
                 {"Authorization", {"Bearer x.y.z"}},
                 {"vuvedu-access-token", {"secret"}},
                 {"Grpc-Metadata-Token", {"t"}},
                 {"User-Agent", {"curl/8"}}});
  ASSERT_EQ(r.status, 200);
  auto value = [&](const std::string& key) {
    auto it = metadata_.find(key);
    return it == metadata_.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("grpcgateway-cookie"), "vuvedu.token=a.b.c");
  EXPECT_EQ(value("authorization"), "Bearer x.y.z");
  EXPECT_EQ(value("vuvedu-access-token"), "secret");
  EXPECT_EQ(value("token"), "t");
  EXPECT_EQ(value("grpcgateway-user-agent"), "curl/8");
  EXPECT_EQ(value("user-agent"), "<none>");
  EXPECT_EQ(r.header["Grpc-Metadata-served-by"], std::vector<std::string>{"test"});
}

// Identifiers that travel escaped reach the request as received where the escaped-path step
// decodes them (repository and cluster paths); elsewhere the gateway decodes them.
TEST_F(GatewayTest, EscapedIdentifiers) {
  auto repo = Call("GET", "/api/v1/repositories/https%3A%2F%2Fgit.example.com%2Fa.git");
  ASSERT_EQ(repo.status, 200) << repo.body;
  EXPECT_EQ(Body(repo)["repo"], "https%3A%2F%2Fgit.example.com%2Fa.git");
  auto plain = Call("GET", "/api/v1/repositories/plain");
  EXPECT_EQ(Body(plain)["repo"], "plain");
  EXPECT_TRUE(RoutesOnEscapedPath("/api/v1/clusters/https%3A%2F%2Fkube"));
  EXPECT_FALSE(RoutesOnEscapedPath("/api/v1/clusters/in-cluster"));
  EXPECT_FALSE(RoutesOnEscapedPath("/api/v1/applications/https%3A%2F%2Fkube"));
}

// A server stream answers one line per message, the message under "result"; an error after
// the first message ends the stream with a line holding it.
TEST_F(GatewayTest, StreamsAnswerALinePerMessage) {
  auto ok = Call("GET", "/api/v1/applications/a/logs?follow=true&tailLines=10&container=c");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto lines = ok.body;
  auto first_end = lines.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  json first = json::parse(lines.substr(0, first_end));
  json query = json::parse(first["result"]["content"].get<std::string>());
  EXPECT_EQ(query["name"], "a");
  EXPECT_EQ(query["container"], "c");
  EXPECT_EQ(query["tailLines"], 10);
  EXPECT_EQ(query["follow"], true);
  EXPECT_EQ(lines.substr(first_end + 1), R"({"result":{"content":"second","timeStamp":null}})"
                                         "\n");

  auto failed = Call("GET", "/api/v1/applications/a/logs?filter=fail");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(
      failed.body.ends_with(R"({"error":{"code":14,"message":"pod went away","details":[]}})"
                            "\n"))
      << failed.body;
}

// A method's answer can be written its own way.
TEST_F(GatewayTest, OverriddenForwarder) {
  class Names final : public Forwarder {
   public:
    explicit Names(const ForwardContext& ctx) : ctx_(ctx) {}
    errors::Status Message(std::string_view bytes) override {
      auto app = grpc::MessageTraits<v1alpha1::Application>::Decode(bytes);
      if (!app) return std::unexpected(app.error());
      ctx_.response.body = "name=" + app->metadata.name;
      return {};
    }
    void Finish(const errors::Status& st) override {
      if (!st) Gateway::WriteError(ctx_.response, st.error());
    }

   private:
    const ForwardContext& ctx_;
  };
  gateway_.Override(appsvc::kGet.full_name(),
                    [](const ForwardContext& ctx) { return std::make_unique<Names>(ctx); });
  EXPECT_EQ(Call("GET", "/api/v1/applications/web").body, "name=web");
  EXPECT_EQ(Call("GET", "/api/v1/applications/missing").status, 404);
}

TEST(GatewayStatusTest, CodesToHTTPStatuses) {
  using errors::Code;
  const std::pair<Code, int> cases[] = {
      {Code::kOK, 200},
      {Code::kCanceled, 499},
      {Code::kUnknown, 500},
      {Code::kInvalidArgument, 400},
      {Code::kDeadlineExceeded, 504},
      {Code::kNotFound, 404},
      {Code::kAlreadyExists, 409},
      {Code::kPermissionDenied, 403},
      {Code::kResourceExhausted, 429},
      {Code::kFailedPrecondition, 400},
      {Code::kAborted, 409},
      {Code::kOutOfRange, 400},
      {Code::kUnimplemented, 501},
      {Code::kInternal, 500},
      {Code::kUnavailable, 503},
      {Code::kDataLoss, 500},
      {Code::kUnauthenticated, 401},
  };
  for (auto [code, status] : cases) EXPECT_EQ(Gateway::HTTPStatus(code), status) << CodeName(code);
}

}  // namespace
}  // namespace vuvedu::server
