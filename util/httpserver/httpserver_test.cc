#include "util/httpserver/httpserver.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vuvedu::httpserver {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

Answer Fetch(const std::string& url, std::string method = "GET", std::string body = "") {
  http::CurlTransport client;
  http::Request req{.method = std::move(method), .url = url};
  if (!body.empty()) req.body = std::move(body);
  auto res = client.RoundTrip(req);
  if (!res) return Answer{0, res.error().message(), ""};
  return Answer{res->status, res->body, http::HeaderGet(res->header, "Content-Type")};
}

TEST(HttpServerTest, RoutesByExactPathAndSubtree) {
  auto mux = std::make_shared<ServeMux>();
  auto echo = [](std::string name) {
    return [name](const Request& r, Response& w) {
      w.body = name + " " + r.method + " " + r.path + " " + r.query + " " + r.body;
    };
  };
  mux->Handle("/metrics", echo("metrics"));
  mux->Handle("/debug/", echo("debug"));
  mux->Handle("/debug/pprof/", echo("pprof"));
  mux->Handle("/json", [](const Request&, Response& w) {
    w.status = 201;
    w.header["Content-Type"] = {"application/json"};
    w.body = "{}";
  });
  mux->Handle("/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  Server server("127.0.0.1:0", mux);
  ASSERT_TRUE(server.Start());
  std::string base = "http://" + server.address();

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/metrics", "", 200, "metrics GET /metrics  "},
      {"GET", "/metrics?x=1", "", 200, "metrics GET /metrics x=1 "},
      {"GET", "/metrics/", "", 404, "404 page not found\n"},
      {"GET", "/debug/pprof/heap", "", 200, "pprof GET /debug/pprof/heap  "},
      {"GET", "/debug/pprof", "", 200, "debug GET /debug/pprof  "},
      {"POST", "/debug/x", "data", 200, "debug POST /debug/x  data"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"GET", "/boom", "", 500, "internal error\n"},
      {"POST", "/metrics", std::string((1 << 20) + 1, 'x'), 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Fetch(base + c.path, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  Answer json = Fetch(base + "/json");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.content_type, "application/json");

  server.Close();
  server.Close();
  EXPECT_EQ(Fetch(base + "/metrics").status, 0);
}

TEST(HttpServerTest, StartFailures) {
  auto mux = std::make_shared<ServeMux>();
  Server first("127.0.0.1:0", mux);
  ASSERT_TRUE(first.Start());
  auto again = first.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server on 127.0.0.1:0 already started");

  Server taken(first.address(), mux);
  auto st = taken.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + first.address() + ": Address already in use");

  Server no_port("127.0.0.1", mux);
  st = no_port.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace vuvedu::httpserver
