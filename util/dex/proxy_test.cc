/*
 * Runs the proxy handler against a loopback server that records what it receives, then compares
 * both ends: the request as the server saw it and the response as the client gets it. Serve builds
 * the incoming request by hand and calls the handler directly, so no listening front server is
 * needed. Further checks cover the captured log, a refused connection and an address that fails to
 * parse.
 */
#include "util/dex/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "test/env/log_capture.h"
#include "test/loopback/server.h"

namespace vuvedu::dex {
namespace {

using ::testing::HasSubstr;

// A test broker: answers 500 for paths holding "broken", else 200 with what it received.
class Broker {
 public:
  Broker()
      : server_([this](const loopback::Request& req, loopback::Conn& conn) {
          {
            // The lock covers only the copy, so it is released before the response is written;
            // last() takes the same mutex from the test's side.
            std::lock_guard lock(mu_);
            last_ = req;
          }
          if (req.target.find("broken") != std::string::npos) {
            conn.Write(loopback::Response(500, "text/html", "<p>internal: connector failed</p>",
                                          {"X-Dex: 1"}));
            return;
          }
          conn.Write(loopback::Response(200, "application/json", R"({"ok":true})",
                                        {"X-Dex: 1", "Connection: close"}));
        }) {}
  bool Start() { return server_.Start().has_value(); }
  std::string address() const { return server_.address(); }
  loopback::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  loopback::Server server_;
  std::mutex mu_;
  loopback::Request last_;
};

httpserver::Response Serve(const httpserver::Handler& handler, const std::string& target,
                           http::Header header = {}) {
  httpserver::Request req{.method = "GET", .target = target};
  // Without a '?', find returns npos and substr keeps the whole target as the path. With one,
  // "/a?b=1" splits into path "/a" and query "b=1".
  req.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
  req.header = std::move(header);
  // Set after the caller's headers are moved in, so this public host name replaces any Host they
  // held.
  req.header["Host"] = {"cd.example.com"};
  httpserver::Response res;
  handler(req, res);
  return res;
}

TEST(DexProxy, PassesRequestsAndTurnsInternalErrorsIntoTheLoginPage) {
  testenv::LogCapture logs;
  Broker broker;
  ASSERT_TRUE(broker.Start());
  struct Case {
    std::string base_href;
    std::string login;
  };
  for (const auto& c :
       {Case{"/", "/login?has_sso_error=true"}, Case{"/vorn/", "/vorn/login?has_sso_error=true"}}) {
    SCOPED_TRACE(c.base_href);
    auto proxy = NewDexHTTPReverseProxy(broker.address(), c.base_href, nullptr);
    ASSERT_TRUE(proxy.has_value());

    // The escaped slash in the query must arrive as "%2F", and the forwarding header is there to
    // be dropped.
    auto ok = Serve(*proxy, "/api/dex/auth?client_id=vorn-cd&state=a%2Fb",
                    {{"X-Forwarded-For", {"10.0.0.1"}}, {"Cookie", {"c=1"}}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true})");
    EXPECT_EQ(http::HeaderGet(ok.header, "X-Dex"), "1");
    // Connection is a hop-by-hop header, so the broker's copy must not reach the client.
    EXPECT_EQ(ok.header.count("Connection"), 0u);
    auto seen = broker.last();
    EXPECT_EQ(seen.target, (c.base_href == "/" ? "" : "/vorn") +
                               std::string("/api/dex/auth?client_id=vorn-cd&state=a%2Fb"));
    // The broker must see its own address as Host, not the public name that Serve put in the
    // request.
    EXPECT_EQ(seen.headers["host"], broker.address());
    EXPECT_EQ(seen.headers.count("x-forwarded-for"), 0u);
    EXPECT_EQ(seen.headers["cookie"], "c=1");

    auto failed = Serve(*proxy, "/api/dex/callback/broken");
    EXPECT_EQ(failed.status, 303);
    EXPECT_EQ(http::HeaderGet(failed.header, "Location"), c.login);
    EXPECT_EQ(http::HeaderGet(failed.header, "Content-Length"), "0");
    // The redirect keeps Dex headers that it does not overwrite.
    EXPECT_EQ(http::HeaderGet(failed.header, "X-Dex"), "1");
    EXPECT_EQ(failed.body, "");
  }
  EXPECT_TRUE(logs.Contains("received error from dex: <p>internal: connector failed</p>"));
  EXPECT_TRUE(logs.Contains("security=2"));
}

TEST(DexProxy, UnreachableDexIsABadGateway) {
  // Creating the proxy opens no connection, so it succeeds here and the failure shows up as a 502
  // on the first request.
  auto proxy = NewDexHTTPReverseProxy("127.0.0.1:1", "/", nullptr);
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(Serve(*proxy, "/api/dex/keys").status, 502);
  EXPECT_FALSE(NewDexHTTPReverseProxy("http://[bad", "/", nullptr).has_value());
}

}  // namespace
}  // namespace vuvedu::dex
