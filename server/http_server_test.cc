// The pieces of the API port's HTTP side, each on its own: the dispatch order, the content-type
// check, compression, the root path and the redirect, and the cookie translation.
#include "server/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/apiclient/session/session.h"
#include "server/auth.h"
#include "server/compress.h"
#include "server/gateway.h"
#include "server/root_path.h"
#include "util/gzip/gzip.h"

namespace vuvedu::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

httpserver::Request Req(std::string method, std::string target, http::Header header = {}) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.header = std::move(header);
  return r;
}

httpserver::Handler Named(std::string name) {
  return [name](const httpserver::Request& r, httpserver::Response& w) {
    w.body = name + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
  };
}

std::string Serve(const httpserver::Handler& h, const httpserver::Request& r,
                  int* status = nullptr) {
  httpserver::Response w;
  h(r, w);
  if (status) *status = w.status;
  return w.body;
}

// Exact paths of their own come first, whatever the method and content type; then the
// gRPC-web content type, whatever the path (compared whole, case included); then the paths.
TEST(HandlerSwitcherTest, DispatchPrecedence) {
  auto mux = std::make_shared<httpserver::ServeMux>();
  mux->Handle("/api/", Named("gateway"));
  mux->Handle("/", Named("ui"));
  HandlerSwitcher sw(mux);
  sw.HandleURL("/api/badge", Named("badge"));
  sw.HandleURL("/auth/logout", Named("logout"));
  sw.HandleContentType("application/grpc-web+proto", Named("grpc-web"));
  auto h = [&sw](const httpserver::Request& r, httpserver::Response& w) { sw.Serve(r, w); };

  struct Case {
    std::string method, path, content_type, want;
  };
  const Case cases[] = {
      {"GET", "/api/badge", "", "badge /api/badge"},
      {"POST", "/api/badge", "application/grpc-web+proto", "badge /api/badge"},
      {"DELETE", "/auth/logout", "text/plain", "logout /auth/logout"},
      {"POST", "/api/v1/session", "application/grpc-web+proto", "grpc-web /api/v1/session"},
      {"POST", "/anything", "application/grpc-web+proto", "grpc-web /anything"},
      {"POST", "/x.Y/Z", "application/grpc-web+proto; charset=utf-8", "ui /x.Y/Z"},
      {"POST", "/x.Y/Z", "Application/grpc-web+proto", "ui /x.Y/Z"},
      {"GET", "/api/badge/x", "", "gateway /api/badge/x"},
      {"GET", "/api/v1/applications", "", "gateway /api/v1/applications"},
      {"GET", "/app/page", "", "ui /app/page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.content_type);
    http::Header header;
    if (!c.content_type.empty()) header["Content-Type"] = {c.content_type};
    EXPECT_EQ(Serve(h, Req(c.method, c.path, header)), c.want);
  }
}

// With only "application/json" configured: the whole header value, lower-cased, must be in the
// set for everything but GET.
TEST(EnforceContentTypesTest, TheTypeTable) {
  auto h = EnforceContentTypes(Named("next"), {"application/json"});
  struct Case {
    std::string method;
    std::optional<std::string> type;
    int status;
  };
  const Case cases[] = {
      {"POST", "application/json", 200},
      {"POST", "APPLICATION/JSON", 200},
      {"POST", "application/json; charset=utf-8", 415},
      {"PUT", "text/plain", 415},
      {"DELETE", std::nullopt, 415},
      {"GET", std::nullopt, 200},
      {"GET", "text/plain", 200},
      {"get", "text/plain", 415},  // the method is compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.type.value_or("<none>"));
    http::Header header;
    if (c.type) header["Content-Type"] = {*c.type};
    int status = 0;
    std::string body = Serve(h, Req(c.method, "/api/v1/session", header), &status);
    EXPECT_EQ(status, c.status);
    if (c.status == 415) {
      EXPECT_EQ(body, "Invalid content type");
    }
  }
  // The empty text, when configured, admits a request without the header; no types at all
  // switch the check off.
  auto empty_ok = EnforceContentTypes(Named("next"), {"", "application/json"});
  int status = 0;
  Serve(empty_ok, Req("DELETE", "/x"), &status);
  EXPECT_EQ(status, 200);
  auto off = EnforceContentTypes(Named("next"), {});
  Serve(off, Req("DELETE", "/x", {{"Content-Type", {"text/plain"}}}), &status);
  EXPECT_EQ(status, 200);
}

// Compression: the first accepted entry that is gzip or deflate; event streams and upgrades
// are left alone; streamed answers are compressed piece by piece.
TEST(CompressHandlerTest, CompressionRules) {
  const std::string text(2000, 'a');
  auto h = CompressHandler([&](const httpserver::Request&, httpserver::Response& w) {
    w.header["Content-Type"] = {"application/json"};
    w.body = text;
  });
  struct Case {
    std::string name;
    http::Header header;
    std::string encoding;  // "" for none
    bool vary;
  };
  const std::vector<Case> cases = {
      {"gzip", {{"Accept-Encoding", {"gzip, deflate"}}}, "gzip", true},
      {"deflate first", {{"Accept-Encoding", {" br , deflate,gzip"}}}, "deflate", true},
      {"neither", {{"Accept-Encoding", {"br, identity"}}}, "", true},
      {"weighted entries are not taken", {{"Accept-Encoding", {"gzip;q=1.0"}}}, "", true},
      {"none", {}, "", true},
      {"upgrade", {{"Accept-Encoding", {"gzip"}}, {"Upgrade", {"websocket"}}}, "", true},
      {"event stream",
       {{"Accept-Encoding", {"gzip"}}, {"Accept", {"text/event-stream"}}},
       "",
       false},
      {"event stream among others",
       {{"Accept-Encoding", {"gzip"}}, {"Accept", {"text/event-stream, */*"}}},
       "gzip",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Response w;
    h(Req("GET", "/api/v1/applications", c.header), w);
    EXPECT_EQ(w.header.contains("Vary"), c.vary);
    if (c.encoding.empty()) {
      EXPECT_FALSE(w.header.contains("Content-Encoding"));
      EXPECT_EQ(w.body, text);
      continue;
    }
    EXPECT_THAT(w.header["Content-Encoding"], ElementsAre(c.encoding));
    EXPECT_LT(w.body.size(), text.size());
    if (c.encoding == "gzip") {
      EXPECT_EQ(*gzip::Decompress(w.body), text);
    }
  }

  // A stream: every flushed piece goes out compressed and decodes on its own.
  std::string sent;
  auto streaming = CompressHandler([](const httpserver::Request&, httpserver::Response& w) {
    for (const char* piece : {"first line\n", "second line\n"}) {
      w.body = piece;
      ASSERT_TRUE(w.Flush());
    }
    w.body = "last\n";
  });
  httpserver::Response w;
  w.flusher = [&sent](httpserver::Response& r) -> errors::Status {
    sent += r.body;
    r.body.clear();
    return {};
  };
  streaming(Req("GET", "/api/v1/stream/applications", {{"Accept-Encoding", {"gzip"}}}), w);
  EXPECT_THAT(w.header["Content-Encoding"], ElementsAre("gzip"));
  EXPECT_EQ(*gzip::Decompress(sent + w.body), "first line\nsecond line\nlast\n");
}

// Under a root path: the paths below it reach the handler without it, the health check
// answers at both places, the root alone is redirected, everything else is 404.
TEST(RootPathTest, PathsUnderTheRoot) {
  auto h = WithRootPath(Named("inner"), "vorn/",
                        [](const httpserver::Request&) { return errors::Status(); });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/vorn/api/version?x=1", 200, "inner /api/version?x=1"},
      {"/vorn/", 200, "inner /"},
      {"/vorn/healthz", 200, "inner /healthz"},
      {"/healthz", 200, "ok\n"},
      {"/api/version", 404, "404 page not found\n"},
      {"/vornx", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int status = 0;
    EXPECT_EQ(Serve(h, Req("GET", c.target), &status), c.body);
    EXPECT_EQ(status, c.status);
  }
  httpserver::Response w;
  h(Req("GET", "/vorn"), w);
  EXPECT_EQ(w.status, 301);
  EXPECT_THAT(w.header["Location"], ElementsAre("/vorn/"));
  // No root path: the handler itself.
  EXPECT_EQ(Serve(WithRootPath(Named("inner"), "", nullptr), Req("GET", "/x")), "inner /x");
}

// The plain-HTTP port beside TLS redirects with 307 to the same host over HTTPS, under the
// root path; outside the root path the root-path wrapper answers 404.
TEST(RootPathTest, RedirectToHTTPS) {
  auto ok = [](const httpserver::Request&) { return errors::Status(); };
  struct Case {
    std::string root, target;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"vorn", "/vorn/x?a=1", 307, "https://cd.example.com:8080/vorn/x?a=1"},
      {"vorn", "/x", 404, ""},
      {"", "/x/y?b=2", 307, "https://cd.example.com:8080/x/y?b=2"},
      {"", "/", 307, "https://cd.example.com:8080/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.target);
    auto h = WithRootPath(RedirectToHTTPS(c.root), c.root, ok);
    httpserver::Response w;
    h(Req("GET", c.target, {{"Host", {"cd.example.com:8080"}}}), w);
    EXPECT_EQ(w.status, c.status);
    if (!c.location.empty()) {
      EXPECT_THAT(w.header["Location"], ElementsAre(c.location));
    }
  }
}

// A session response sets the token cookie from its token; another answer sets it from a
// token that authentication renewed; a token too long for the cookies fails the answer.
TEST(CookieTranslationTest, SessionResponsesAndRenewedTokens) {
  namespace sessionpkg = ::vuvedu::apiclient::session;
  grpc::Registry registry;
  registry.Unary(sessionpkg::kCreate,
                 [](grpc::ServerCall&, const sessionpkg::SessionCreateRequest& req)
                     -> errors::Result<sessionpkg::SessionResponse> {
                   return sessionpkg::SessionResponse{.token = req.username};
                 });
  registry.Unary(
      sessionpkg::kGetUserInfo,
      [](grpc::ServerCall& call,
         const sessionpkg::GetUserInfoRequest&) -> errors::Result<sessionpkg::GetUserInfoResponse> {
        call.AddHeader(kRenewTokenKey, "renewed.token.value");
        return sessionpkg::GetUserInfoResponse{.logged_in = true};
      });
  struct Case {
    std::string name, base_href;
    bool secure;
    std::string method, path, body;
    std::vector<std::string> cookies;
    int status = 200;
  };
  const std::string long_token(90000, 'x');
  const std::vector<Case> cases = {
      {"login",
       "/",
       false,
       "POST",
       "/api/v1/session",
       R"({"username":"a.b.c"})",
       {"vuvedu.token=a.b.c; path=/; SameSite=lax; httpOnly"}},
      {"login under a base href, secure",
       "/vorn/",
       true,
       "POST",
       "/api/v1/session",
       R"({"username":"a.b.c"})",
       {"vuvedu.token=a.b.c; path=/vorn; SameSite=lax; httpOnly; Secure"}},
      {"renewed",
       "/",
       false,
       "GET",
       "/api/v1/session/userinfo",
       "",
       {"vuvedu.token=renewed.token.value; path=/; SameSite=lax; httpOnly"}},
      {"too long",
       "/",
       false,
       "POST",
       "/api/v1/session",
       R"({"username":")" + long_token + R"("})",
       {},
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gateway(registry, sessionpkg::kMethods,
                    {.response_hook = TranslateGrpcCookieHeader(c.base_href, c.secure)});
    httpserver::Request r = Req(c.method, c.path);
    r.body = c.body;
    httpserver::Response w;
    gateway.Serve(r, w);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.header["Set-Cookie"], c.cookies);
    if (c.status == 500) {
      EXPECT_THAT(w.body, HasSubstr("error setting token cookie from session response: error "
                                    "creating cookie metadata: the authentication token is 90000 "
                                    "characters long and requires 23 cookies"));
    }
  }
}

}  // namespace
}  // namespace vuvedu::server
