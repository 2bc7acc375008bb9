// The JSON HTTP client against a loopback server.
#include "applicationset/services/internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/loopback/server.h"

namespace vuvedu::applicationset::services::internal::http {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The same request is built from a base URL with and without the final slash. Both must give the
// same URL, and base_url() must show the slash afterwards.
TEST(JSONClient, RequestsJoinTheBaseURLWithOneSlash) {
  // Holds the characters that an HTML-escaping JSON writer would change.
  const json body = {{"html", "<a href='x'>&</a>"}};
  for (const char* base : {"http://plugin.example", "http://plugin.example/"}) {
    SCOPED_TRACE(base);
    auto client = NewClient(base, {WithToken("t0k")});
    ASSERT_TRUE(client);
    auto req = (*client)->NewRequestWithContext(context::Background(), "POST",
                                                "api/v1/getparams.execute", &body);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->url, "http://plugin.example/api/v1/getparams.execute");
    EXPECT_EQ((*client)->base_url(), "http://plugin.example/");
    // The newline is a literal of its own because a raw string does not interpret "\n".
    EXPECT_EQ(req->body, R"({"html":"<a href='x'>&</a>"})"
                         "\n");
    EXPECT_EQ(nethttp::HeaderGet(req->header, "Content-Type"), "application/json");
    EXPECT_EQ(nethttp::HeaderGet(req->header, "Authorization"), "Bearer t0k");
    EXPECT_EQ(nethttp::HeaderGet(req->header, "User-Agent"), "vuvedu-applicationset");
  }
  // With no token, no body and the user agent cleared, not a single header may be left.
  auto bare = NewClient("http://p");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->timeout(), std::chrono::seconds(30));
  (*bare)->user_agent.clear();
  auto get = (*bare)->NewRequestWithContext(context::Background(), "GET", "x", nullptr);
  ASSERT_TRUE(get);
  // The body must be absent, not merely empty.
  EXPECT_FALSE(get->body);
  EXPECT_TRUE(get->header.empty());
  // The option itself is made without complaint; its error surfaces from NewClient.
  EXPECT_FALSE(NewClient("http://p", {WithTimeout(-1)}));
}

// Each row is one answer of the server and what Do must make of it, either a decoded value or an
// error text.
TEST(JSONClient, StatusAndBodyRules) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    // JSON null, which is also what the destination starts as. The rows with an empty body
    // therefore check that Do left it alone.
    json decoded = nullptr;
  };
  const std::vector<Case> cases = {
      {404, R"({"message": "no such plugin", "error": "x"})",
       "API error with status code 404: no such plugin"},
      {500, R"({"message": 3, "error": "boom"})", "API error with status code 500: boom"},
      {403, R"({"other": "x"})", "API error with status code 403: "},
      {502, "<html>bad gateway</html>", "API error with status code 502: <html>bad gateway</html>"},
      {400, R"(["a"])", R"(API error with status code 400: ["a"])"},
      {200, "", ""},
      {204, "", ""},
      {201, R"({"output": {"parameters": [{"a": 1}]}})", "", json::parse(R"({"output":
                                                              {"parameters": [{"a": 1}]}})")},
      {200, "not json", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The handler refers to `c` by reference; the server is destroyed at the end of each round,
    // while the row still exists.
    loopback::Server server([&](const loopback::Request&, loopback::Conn& conn) {
      conn.Write(loopback::Response(c.status, "application/json", c.body));
    });
    ASSERT_TRUE(server.Start());
    auto client = NewClient("http://" + server.address());
    auto req = (*client)->NewRequestWithContext(context::Background(), "POST", "x", nullptr);
    ASSERT_TRUE(req);
    json decoded;
    auto resp = (*client)->Do(*req, &decoded);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(decoded, c.decoded);
    } else {
      ASSERT_FALSE(resp);
      // A substring is enough because the parser's own message comes before the body in the "not
      // json" row.
      EXPECT_THAT(resp.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(JSONClient, TheTimeLimitAndTheBodyLimitEndARequest) {
  // Never answers, but watches Stopping() so that the handler can end when the server is stopped.
  loopback::Server slow([](const loopback::Request&, loopback::Conn& conn) {
    while (!conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(slow.Start());
  auto client = NewClient("http://" + slow.address(), {WithTimeout(1)});
  auto req = (*client)->NewRequestWithContext(context::Background(), "POST", "x", nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto resp = (*client)->Do(*req, nullptr);
  EXPECT_FALSE(resp);
  // Ten seconds leaves ample room above the limit of 1 second, yet stays below the default of 30,
  // so a limit that was ignored would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  slow.Stop();

  // An answer past 200 MiB is refused, not held.
  loopback::Server huge([](const loopback::Request&, loopback::Conn& conn) {
    // One byte past the limit, announced in Content-Length and then really sent.
    const size_t total = nethttp::kMaxBodyBytes + 1;
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    // A single 1 MiB block is sent repeatedly, so the test does not hold the whole body itself.
    const std::string chunk(1 << 20, ' ');
    for (size_t sent = 0; sent < total && !conn.Stopping();) {
      // The last write is shorter: after 200 full blocks one byte remains.
      const size_t n = std::min(chunk.size(), total - sent);
      // The client may hang up before everything is sent; the failed write then ends the handler.
      if (!conn.Write(std::string_view(chunk).substr(0, n))) return;
      sent += n;
    }
  });
  ASSERT_TRUE(huge.Start());
  auto big_client = NewClient("http://" + huge.address());
  auto big_req = (*big_client)->NewRequestWithContext(context::Background(), "POST", "x", nullptr);
  json decoded;
  auto big = (*big_client)->Do(*big_req, &decoded);
  ASSERT_FALSE(big);
  // Checks the text as well, since running into the time limit would also be an error.
  EXPECT_THAT(big.error().message(), HasSubstr("is larger than 200 MiB"));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::internal::http
