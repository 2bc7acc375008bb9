// The API port's HTTP side as clients meet it: a served server, reached with curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/server.h"
#include "test/apiserver/apiserver.h"
#include "test/apiserver/curl.h"
#include "test/controlplane/controlplane.h"
#include "test/env/temp_dir.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/io/io.h"
#include "util/settings/settings.h"

namespace vuvedu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

using Answer = testapiserver::CurlAnswer;

class FrontDoorTest : public ::testing::Test {
 protected:
  void Serve(std::function<void(VuveDUServerOpts&)> tweak = {}) {
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    opts->enable_gzip = true;
    opts->content_types = {"application/json"};
    if (tweak) tweak(*opts);
    auto built = BuildServer(ctx_, *opts, {});
    ASSERT_TRUE(built) << built.error().message();
    server_ = std::move(*built);
    auto started = serving_.Start(ctx_, *server_);
    ASSERT_TRUE(started) << started.error().message();
    port_ = serving_.port();
    ASSERT_TRUE(serving_.Healthy());
  }

  void TearDown() override { cancel_(); }

  std::string AdminPassword() {
    json secret =
        cp_.api().Get("v1", "Secret", cp_.ns(), ::vuvedu::settings::kInitialAdminSecretName);
    return *base64::Decode(secret["data"]["password"].get<std::string>());
  }

  // Runs curl on `path` of the server with `args` and reads back the status, headers and body.
  Answer Curl(const std::string& path, std::vector<std::string> args = {},
              const std::string& scheme = "http") {
    return testapiserver::Curl(dir_, scheme + "://127.0.0.1:" + std::to_string(port_) + path, args);
  }

  testcp::ControlPlane cp_;
  testenv::TempDir dir_;
  context::CancelFunc cancel_;
  context::Context ctx_ = [this] {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    return ctx;
  }();
  std::unique_ptr<VuveDUServer> server_;
  testapiserver::Serving serving_;
  int port_ = 0;
};

// JSON in and out through the REST gateway with authentication on: a login sets the token
// cookie, which later calls carry; answers are compressed for curl; requests that are not JSON
// are refused, and so are bodies above the message size limit.
TEST_F(FrontDoorTest, RESTWithCookiesAndCompression) {
  cp_.AddApplication("guestbook");
  Serve();
  const std::string jar = dir_.Path("cookies");
  const std::string login = json{{"username", "admin"}, {"password", AdminPassword()}}.dump();
  auto created =
      Curl("/api/v1/session", {"-c", jar, "-H", "Content-Type: application/json", "--data", login});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(http::HeaderGet(created.header, "Content-Type"), "application/json");
  const std::string token = json::parse(created.body)["token"];
  ASSERT_EQ(created.header["Set-Cookie"].size(), 1u);
  EXPECT_EQ(created.header["Set-Cookie"][0],
            "vuvedu.token=" + token + "; path=/; SameSite=lax; httpOnly");

  auto info = Curl("/api/v1/session/userinfo", {"-b", jar});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(json::parse(info.body)["loggedIn"], true);
  EXPECT_EQ(json::parse(info.body)["username"], "admin");

  auto apps =
      Curl("/api/v1/applications", {"-b", jar, "--compressed", "-H", "Accept-Encoding: gzip"});
  ASSERT_EQ(apps.status, 200) << apps.body;
  EXPECT_EQ(http::HeaderGet(apps.header, "Content-Encoding"), "gzip");
  EXPECT_EQ(http::HeaderGet(apps.header, "Vary"), "Accept-Encoding");
  json list = json::parse(apps.body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "guestbook");

  auto anonymous = Curl("/api/v1/applications");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(json::parse(anonymous.body)["code"], 16);

  auto plain = Curl("/api/v1/session", {"-H", "Content-Type: text/plain", "--data", login});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Invalid content type");

  auto broken = Curl("/api/v1/session",
                     {"-H", "Content-Type: application/json", "--data", R"({"username": 5})"});
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(json::parse(broken.body)["message"].get<std::string>(),
              HasSubstr("username: expected a string, got number"));

  // Past the message size limit (200 MiB): refused before the body is read.
  const std::string big = dir_.Path("big.json");
  ASSERT_EQ(::truncate(dir_.Write("big.json", "").c_str(), (200 << 20) + 1), 0);
  auto too_big =
      Curl("/api/v1/session", {"-H", "Content-Type: application/json", "--data-binary", "@" + big});
  EXPECT_EQ(too_big.status, 413);

  // A logout clears the session: the cookie no longer logs in.
  auto logout = Curl("/auth/logout", {"-b", jar});
  EXPECT_EQ(logout.status, 303) << logout.body;
  EXPECT_EQ(Curl("/api/v1/applications", {"-b", jar}).status, 401);
}

// What a client may send before it logs in (and mistakes it may make after): each is answered,
// none ends, pins or stalls the server, which answers the next request as ever.
TEST_F(FrontDoorTest, HostileAndMistakenRequestsGetAnswers) {
  cp_.AddApplication("guestbook");
  json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
  cm["data"]["statusbadge.enabled"] = "true";
  cp_.api().Update(cm);
  dir_.Write("assets/hello.txt", "hello");
  Serve([&](VuveDUServerOpts& o) { o.static_assets_dir = dir_.Path("assets"); });
  const std::string jar = dir_.Path("cookies");
  const std::string login = json{{"username", "admin"}, {"password", AdminPassword()}}.dump();
  ASSERT_EQ(
      Curl("/api/v1/session", {"-c", jar, "-H", "Content-Type: application/json", "--data", login})
          .status,
      200);
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::string patch = dir_.Write(
      "patch.json", json{{"name", "guestbook"}, {"patch", deep}, {"patchType", "merge"}}.dump());
  const std::string empty = dir_.Write("empty", "");
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"a token cookie that claims 2^63-1 parts",
       "/api/v1/applications",
       {"-H", "Cookie: vuvedu.token=9223372036854775807:a.b"},
       401},
      {"a REST time-out of eight digits of hours",
       "/api/v1/applications",
       {"-H", "grpc-timeout: 2562048H"},
       401},
      {"a gRPC-web time-out of eight digits of hours",
       "/application.ApplicationService/List",
       {"-H", "Content-Type: application/grpc-web+proto", "-H", "grpc-timeout: 99999999H",
        "--data-binary", "@" + empty},
       200},
      {"a badge width near INT_MIN", "/api/badge?name=guestbook&width=-2147483648", {}, 400},
      {"a NUL in a static path", "/hello.txt%00.html", {}, 400},
      {"a selector that does not parse", "/api/v1/applications?selector=%00", {"-b", jar}, 400},
      {"a source index below 0",
       "/api/v1/applications/guestbook/revisions/abc/metadata?sourceIndex=-1",
       {"-b", jar},
       400},
      {"a merge patch nested 10,000 deep",
       "/api/v1/applications/guestbook",
       {"-b", jar, "-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary",
        "@" + patch},
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-m", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto answer = Curl(c.path, args);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Curl("/healthz").status, 200);
  }
  EXPECT_EQ(Curl("/hello.txt").body, "hello");
}

// The routes beside the API.
TEST_F(FrontDoorTest, RoutesBesideTheAPI) {
  Serve([](VuveDUServerOpts& o) { o.disable_auth = true; });
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string content_type;
    std::string body_part;
  };
  const Case cases[] = {
      {"/healthz", {}, 200, "text/plain; charset=utf-8", "ok\n"},
      {"/api/badge?name=x", {}, 200, "image/svg+xml", "<svg width=\"131\""},
      {"/swagger-ui", {}, 200, "text/html; charset=utf-8", "spec-url=\"/swagger.json\""},
      {"/swagger.json", {}, 200, "application/json", "\"title\": \"Consolidate Services\""},
      {"/extensions.js", {}, 200, "application/javascript", ""},
      {"/api/v1/applicationsets", {}, 200, "application/json", "\"items\":[]"},
      {"/api/v1/nothing", {}, 404, "application/json", "Not Found"},
      {"/applications",
       {"-H", "Accept: text/html"},
       500,
       "text/plain; charset=utf-8",
       "open dist/app/index.html: file does not exist"},
      {"/gitkeep", {}, 200, "application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = Curl(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(http::HeaderGet(a.header, "Content-Type"), c.content_type);
    EXPECT_THAT(a.body, HasSubstr(c.body_part));
  }
  auto doc = json::parse(Curl("/swagger.json").body);
  EXPECT_EQ(doc["paths"].size(), 82u);
}

// The gateway's own forwarders on a served server: the application list's field selection,
// and a watch read as server-sent events by curl (which stops it after a while: a watch does
// not end by itself).
TEST_F(FrontDoorTest, FieldSelectionAndEventStream) {
  cp_.AddApplication("guestbook");
  Serve([](VuveDUServerOpts& o) { o.disable_auth = true; });
  auto list = Curl("/api/v1/applications?fields=items.metadata.name,items.status.sync.status");
  ASSERT_EQ(list.status, 200) << list.body;
  json items = json::parse(list.body)["items"];
  EXPECT_EQ(items, (json{{{"metadata", {{"name", "guestbook"}}},
                          {"status", {{"sync", {{"status", "Synced"}}}}}}}));

  const std::string body = dir_.Path("events");
  auto out =
      exec::Run({.program = "curl",
                 .args = {"-s", "-N", "-m", "3", "-o", body, "-H", "Accept: text/event-stream",
                          "http://127.0.0.1:" + std::to_string(port_) +
                              "/api/v1/stream/applications?fields=result.type,"
                              "result.application.metadata.name"}});
  ASSERT_FALSE(out);  // ended by the time limit
  EXPECT_EQ(io::ReadFile(body).value_or(""),
            R"(data: {"result":{"application":{"metadata":{"name":"guestbook"}},"type":"ADDED"}} )"
            "\n\n");
}

// Under a root path, and with TLS: the plain port redirects to HTTPS under the root, the
// HTTPS port serves the API under it, and the health check answers outside it too.
TEST_F(FrontDoorTest, RootPathAndTLS) {
  Serve([](VuveDUServerOpts& o) {
    o.disable_auth = true;
    o.insecure = false;
    o.root_path = "vorn/";
  });
  ASSERT_TRUE(server_->UseTLS());
  auto redirected = Curl("/vorn/api/version?a=1");
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(http::HeaderGet(redirected.header, "Location"),
            "https://127.0.0.1:" + std::to_string(port_) + "/vorn/api/version?a=1");
  EXPECT_EQ(Curl("/x").status, 404);

  auto version = Curl("/vorn/api/version", {"-k"}, "https");
  ASSERT_EQ(version.status, 200) << version.body;
  EXPECT_TRUE(json::parse(version.body).contains("Version"));
  EXPECT_EQ(Curl("/vorn/healthz", {"-k"}, "https").body, "ok\n");
  EXPECT_EQ(Curl("/healthz", {"-k"}, "https").body, "ok\n");
  EXPECT_EQ(Curl("/api/version", {"-k"}, "https").status, 404);
  auto bare = Curl("/vorn", {"-k"}, "https");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(http::HeaderGet(bare.header, "Location"), "/vorn/");
  EXPECT_THAT(Curl("/vorn/swagger-ui", {"-k"}, "https").body,
              HasSubstr("spec-url=\"/vorn/swagger.json\""));
}

}  // namespace
}  // namespace vuvedu::server
