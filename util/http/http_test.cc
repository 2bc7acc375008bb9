#include "util/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "test/loopback/server.h"
#include "util/tls/tls.h"

namespace vuvedu::http {
namespace {

constexpr std::string_view kKey = "vuvedu.token";

TEST(QueryEscape, EscapesAndUnescapes) {
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"a-b_c.d~9", "a-b_c.d~9"},
      {"a b&c=d/e?", "a+b%26c%3Dd%2Fe%3F"},
      {"100%+\xff", "100%25%2B%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QueryEscape(c.text), c.escaped);
    EXPECT_EQ(QueryUnescape(c.escaped), c.text);
  }
  // Malformed escapes are kept as written; lower-case hex is read too.
  EXPECT_EQ(QueryUnescape("50%zz%4%"), "50%zz%4%");
  EXPECT_EQ(QueryUnescape("%2f%2F"), "//");
}

TEST(QueryEscape, StrictUnescapeRefusesBadEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: the error below
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain", ""},
           {"a+b%20c", "a b c", ""},
           {"%2f%2F", "//", ""},
           {"50%", std::nullopt, "invalid URL escape \"%\""},
           {"%4", std::nullopt, "invalid URL escape \"%4\""},
           {"%g1", std::nullopt, "invalid URL escape \"%g1\""},
       }) {
    SCOPED_TRACE(c.in);
    auto got = QueryUnescapeStrict(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(QueryEscape, ParseQueryKeepsOrderAndRepeats) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseQuery("b=2&a=x+y%26z&&flag&b=&=v&a=%zz"),
            (Fields{{"b", "2"}, {"a", "x y&z"}, {"flag", ""}, {"b", ""}, {"", "v"}, {"a", "%zz"}}));
  EXPECT_EQ(ParseQuery(""), Fields{});
  EXPECT_EQ(ParseQuery("&&"), Fields{});
}

TEST(Cookies, SplitAndJoin) {
  const size_t part = 4090 - kKey.size();
  struct Case {
    size_t length;
    std::vector<std::string> attrs;
    size_t want_cookies;
  };
  for (const Case& c : std::vector<Case>{{part, {}, 1},
                                         {part + 1, {}, 2},
                                         {3 * part, {}, 3},
                                         {100, {"path=/", "httpOnly"}, 1},
                                         {0, {}, 0}}) {
    SCOPED_TRACE(c.length);
    std::string token(c.length, 'x');
    for (size_t i = 0; i < token.size(); ++i) token[i] = 'a' + i % 26;
    auto cookies = MakeCookieMetadata(kKey, token, c.attrs);
    ASSERT_TRUE(cookies) << cookies.error().message();
    ASSERT_EQ(cookies->size(), c.want_cookies);
    if (c.want_cookies == 0) continue;
    if (c.want_cookies == 1) {
      EXPECT_TRUE((*cookies)[0].starts_with("vuvedu.token=abc"));
    }
    if (c.want_cookies == 2) {
      EXPECT_TRUE((*cookies)[0].starts_with("vuvedu.token=2:abc"));
    }
    if (!c.attrs.empty()) {
      EXPECT_TRUE((*cookies)[0].ends_with("; path=/; httpOnly"));
    }
    // A browser sends back name=value pairs without the attributes.
    std::string header;
    for (const auto& cookie : *cookies) header += cookie.substr(0, cookie.find(';')) + "; ";
    auto joined = JoinCookies(kKey, ParseCookieHeader(header));
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, token);
  }
}

TEST(Cookies, Errors) {
  auto too_long = MakeCookieMetadata(kKey, std::string(21 * (4090 - kKey.size()), 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "the authentication token is 85638 characters long and requires 21 cookies but the "
            "max number of cookies is 20. Contact your Vorn CD administrator to increase the max "
            "number of cookies");

  struct Case {
    std::string header;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"other=1", "failed to retrieve cookie vuvedu.token"},
           {"vuvedu.token=1:2:3", "invalid cookie for key vuvedu.token"},
           // Counts no writer makes, and parts that are missing, give no value.
           {"vuvedu.token=9223372036854775807:a.b", "invalid cookie for key vuvedu.token"},
           {"vuvedu.token=21:a", "invalid cookie for key vuvedu.token"},
           {"vuvedu.token=3:a; vuvedu.token-2=c", "failed to retrieve cookie vuvedu.token-1"},
           {"vuvedu.token=20:a; vuvedu.token-1=b", "failed to retrieve cookie vuvedu.token-2"},
           {"vuvedu.token=plain", ""},
           {"vuvedu.token=3:a; vuvedu.token-2=c; vuvedu.token-1=b", ""},
       }) {
    SCOPED_TRACE(c.header);
    auto got = JoinCookies(kKey, ParseCookieHeader(c.header));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  EXPECT_EQ(
      *JoinCookies(kKey, ParseCookieHeader("vuvedu.token=3:a; vuvedu.token-2=c; vuvedu.token-1=b")),
      "abc");
}

TEST(Cookies, SetTokenCookie) {
  Header h;
  ASSERT_TRUE(SetTokenCookie("tok", "/vuvedu/", true, h));
  EXPECT_EQ(h["Set-Cookie"], std::vector<std::string>{
                                 "vuvedu.token=tok; path=/vuvedu; SameSite=lax; httpOnly; Secure"});
}

// Answers with the listed statuses in turn (0 = transport error) and records each request.
class Scripted : public RoundTripper {
 public:
  explicit Scripted(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  errors::Result<Response> RoundTrip(Request& request) override {
    times.push_back(std::chrono::steady_clock::now());
    bodies.push_back(request.body.value_or(""));
    headers.push_back(request.header);
    int s = statuses_.at(std::min(calls++, statuses_.size() - 1));
    if (s == 0) return errors::Fail("connection refused");
    return Response{.status = s};
  }
  size_t calls = 0;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::string> bodies;
  std::vector<Header> headers;

 private:
  std::vector<int> statuses_;
};

TEST(WithRetry, RetriesRetriableAnswersWithGrowingWaits) {
  struct Case {
    std::vector<int> statuses;
    size_t want_calls;
    int want_status;  // 0: error
  };
  for (const Case& c : std::vector<Case>{{{501}, 1, 501},
                                         {{502, 200}, 2, 200},
                                         {{503, 429, 200}, 3, 200},
                                         {{0, 200}, 2, 200},
                                         {{500}, 4, 500},
                                         {{404}, 1, 404}}) {
    SCOPED_TRACE(c.statuses.front());
    auto inner = std::make_shared<Scripted>(c.statuses);
    auto t = WithRetry(3, std::chrono::milliseconds(20))(inner);
    Request req{.method = "POST", .url = "http://x", .body = "payload"};
    auto resp = t->RoundTrip(req);
    EXPECT_EQ(inner->calls, c.want_calls);
    for (const auto& b : inner->bodies) EXPECT_EQ(b, "payload");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.want_status);
    if (c.want_calls == 4) {
      auto gap = [&](int i) { return inner->times[i + 1] - inner->times[i]; };
      EXPECT_GE(gap(0), std::chrono::milliseconds(20));
      EXPECT_GE(gap(1), std::chrono::milliseconds(40));
      EXPECT_GE(gap(2), std::chrono::milliseconds(80));
    }
  }
}

TEST(TransportWithHeader, FixedValuesComeFirst) {
  auto inner = std::make_shared<Scripted>(std::vector<int>{200});
  TransportWithHeader t(inner, {{"X-Team", {"fixed"}}, {"Accept", {"a"}}});
  Request req{.header = {{"x-team", {"mine"}}}};
  ASSERT_TRUE(t.RoundTrip(req));
  EXPECT_EQ(inner->headers[0].at("X-Team"), (std::vector<std::string>{"fixed", "mine"}));
  EXPECT_EQ(inner->headers[0].at("Accept"), std::vector<std::string>{"a"});
}

// A loopback HTTP/1.1 server that answers each connection with the next canned response and
// keeps the requests it read.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (const auto& response : responses_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof(buf));
          if (n <= 0) break;
          req.append(buf, n);
        }
        requests.push_back(req);
        (void)!::write(c, response.data(), response.size());
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/version"; }
  std::vector<std::string> requests;

 private:
  std::vector<std::string> responses_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback HTTP/1.1 server that keeps connections open and answers every request on them
// with "ok", or, when silent, never answers; it counts the connections it accepted.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  size_t connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void Serve(int c) {
    std::string pending;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return;
      pending.append(buf, n);
      for (size_t end = pending.find("\r\n\r\n"); end != std::string::npos;
           end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        if (silent_) continue;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(c, answer.data(), answer.size());
      }
    }
  }

  bool silent_;
  int fd_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

TEST(CurlTransport, KeepsConnectionsForReuseOnlyWhenAsked) {
  for (int kept : {0, 2}) {
    SCOPED_TRACE(kept);
    KeepAliveServer server(/*silent=*/false);
    CurlTransport transport(CurlOptions{.max_idle_connections = kept});
    for (int i = 0; i < 3; ++i) {
      Request req{.url = server.url()};
      auto res = transport.RoundTrip(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "ok");
    }
    EXPECT_EQ(server.connections(), kept == 0 ? 3u : 1u);
  }
}

TEST(CurlTransport, AServerThatSendsNothingIsCutOffAndNamed) {
  KeepAliveServer silent(/*silent=*/true);
  CurlTransport transport(CurlOptions{.idle_timeout = std::chrono::seconds(1)});
  Request req{.url = silent.url()};
  const auto start = std::chrono::steady_clock::now();
  auto res = transport.RoundTrip(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrServerSilent())) << res.error().message();
  EXPECT_EQ(res.error().message(), "GET \"" + silent.url() + "\": the server sent nothing for 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A server that cannot be reached is not silent: it was never reached.
  Request refused{.url = "http://127.0.0.1:1/x"};
  auto down = transport.RoundTrip(refused);
  ASSERT_FALSE(down);
  EXPECT_FALSE(errors::Is(down.error(), ErrServerSilent()));
}

TEST(CurlTransport, RetriesThroughTheWrappersOverRealHTTP) {
  CannedServer server(
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy",
       "HTTP/1.1 200 OK\r\nX-Answer: 42\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
  auto transport =
      WithRetry(2, std::chrono::milliseconds(10))(std::make_shared<TransportWithHeader>(
          std::make_shared<CurlTransport>(), Header{{"User-Agent", {"vuvedu-test"}}}));
  Request req{.url = server.url()};
  auto resp = transport->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(HeaderGet(resp->header, "x-answer"), "42");
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_NE(server.requests[1].find("User-Agent: vuvedu-test"), std::string::npos);
}

TEST(DebugTransport, DumpsWithoutCredentials) {
  Request req{.method = "POST",
              .url = "https://cd.example.com/api/v1/session",
              .header = {{"authorization", {"Bearer secret-token"}}, {"Accept", {"*/*"}}},
              .body = "{}"};
  std::string dump = DumpRequest(req);
  EXPECT_EQ(dump.find("secret-token"), std::string::npos) << dump;
  EXPECT_NE(dump.find("authorization: ******"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Accept: */*"), std::string::npos) << dump;
}

TEST(RedactURL, HidesUserInformation) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"http://user:SECRET@host/x", "http://user:xxxxx@host/x"},
      {"https://TOKEN@github.example/org/repo.git", "https://xxxxx@github.example/org/repo.git"},
      {"https://host:8443/a@b", "https://host:8443/a@b"},  // "@" in the path is not user info
      {"https://u:p@host?q=a@b", "https://u:xxxxx@host?q=a@b"},
      {"https://host/x", "https://host/x"},
      {"./local/file.yaml", "./local/file.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.shown) << c.url;
}

TEST(RedactURLs, HidesUserInformationOfEveryURLInAText) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"repo 'https://u:pw@host' not found", "repo 'https://u:xxxxx@host' not found"},
      {R"(repository not found for url "https://u:pw@host" and project "")",
       R"(repository not found for url "https://u:xxxxx@host" and project "")"},
      {"`git ls-remote https://u:pw@h/r.git` failed: fatal: for https://t@h/r.git",
       "`git ls-remote https://u:xxxxx@h/r.git` failed: fatal: for https://xxxxx@h/r.git"},
      {"p/http://u:pw@proxy:3128 and mail a@b.example",
       "p/http://u:xxxxx@proxy:3128 and mail a@b.example"},
      {"https://host/a@b and ://u:p@h", "https://host/a@b and ://u:p@h"},
      {"no URL at all", "no URL at all"},
      // A password written with a raw "/", "?" or "#", which would end the authority.
      {"fatal: 'https://u:pa/ss@host/r.git' not found",
       "fatal: 'https://u:xxxxx@host/r.git' not found"},
      {"https://u:a/b?c#d@host:443/r.git?x=1@y", "https://u:xxxxx@host:443/r.git?x=1@y"},
      {"https://u:/pass@host/org/pkg@v1", "https://u:xxxxx@host/org/pkg@v1"},
      {"https://u:a://b@host/x and https://v:c@h", "https://u:xxxxx@host/x and https://v:xxxxx@h"},
      // Not a password: a port, an IPv6 literal, a colon with no "@" after it.
      {"https://host:8080/a@b", "https://host:8080/a@b"},
      {"https://[::1]:8080/a@b", "https://[::1]:8080/a@b"},
      {"https://host:pa/ss and a@b", "https://host:pa/ss and a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLs(c.text), c.shown) << c.text;
}

TEST(CurlTransport, BodiesAreCappedAndRepliesThatAreNotHTTPNamed) {
  // An endless body: the transport stops at the cap instead of filling the memory.
  loopback::Server endless([](const loopback::Request&, loopback::Conn& conn) {
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
    const std::string chunk(1 << 20, 'x');
    while (!conn.Stopping() && conn.Write(chunk)) {
    }
  });
  ASSERT_TRUE(endless.Start());
  loopback::Server garbage([](const loopback::Request&, loopback::Conn& conn) {
    conn.Write("\x01\x02 not a status line\r\n\r\n");
  });
  ASSERT_TRUE(garbage.Start());

  CurlTransport transport;
  Request big{.method = "GET", .url = "http://u:SECRET@" + endless.address() + "/big"};
  auto capped = transport.RoundTrip(big);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(),
            "response body of http://u:xxxxx@" + endless.address() + "/big is larger than 200 MiB");

  Request odd{.method = "GET", .url = "http://" + garbage.address() + "/"};
  auto refused = transport.RoundTrip(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("the server's reply is not HTTP"), std::string::npos)
      << refused.error().message();
}

// A pool that names the system store and extra authorities trusts both: the server's own
// authority is honoured beside the system bundle, and the system bundle alone refuses it.
TEST(CurlTransport, TrustsExtraAuthoritiesBesideTheSystemStore) {
  auto pair = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "test"});
  ASSERT_TRUE(pair) << pair.error().message();
  loopback::ServerOptions options;
  std::tie(options.tls_cert_pem, options.tls_key_pem) = tls::EncodeX509KeyPair(*pair);
  loopback::Server server(
      [](const loopback::Request&, loopback::Conn& conn) {
        conn.Write(loopback::Response(200, "text/plain", "ok"));
      },
      options);
  ASSERT_TRUE(server.Start());
  const std::string url = "https://" + server.address() + "/";

  struct Case {
    std::string name;
    tls::CertPool roots;
    bool trusted;
  };
  const Case cases[] = {
      {"system and extra", {.system = true, .certificates = pair->certificates}, true},
      {"extra only", {.certificates = pair->certificates}, true},
      {"system only", {.system = true}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransport transport(CurlOptions{.roots = c.roots});
    Request req{.url = url};
    auto resp = transport.RoundTrip(req);
    EXPECT_EQ(resp.has_value(), c.trusted) << (resp ? "" : resp.error().message());
  }
  EXPECT_NE(CurlTrustBundlePEM({.system = true, .certificates = pair->certificates})
                .find(options.tls_cert_pem),
            std::string::npos);
}

}  // namespace
}  // namespace vuvedu::http
