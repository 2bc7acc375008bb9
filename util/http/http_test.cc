#include "util/http/http.h"

#include <gtest/gtest.h>

namespace vuvedu::http {
namespace {

constexpr std::string_view kKey = "vuvedu.token";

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
    if (c.want_cookies == 1) EXPECT_TRUE((*cookies)[0].starts_with("vuvedu.token=abc"));
    if (c.want_cookies == 2) EXPECT_TRUE((*cookies)[0].starts_with("vuvedu.token=2:abc"));
    if (!c.attrs.empty()) EXPECT_TRUE((*cookies)[0].ends_with("; path=/; httpOnly"));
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
  EXPECT_EQ(*JoinCookies(kKey, ParseCookieHeader("vuvedu.token=3:a; vuvedu.token-2=c; vuvedu.token-1=b")),
            "abc");
}

TEST(Cookies, SetTokenCookie) {
  Header h;
  ASSERT_TRUE(SetTokenCookie("tok", "/vuvedu/", true, h));
  EXPECT_EQ(h["Set-Cookie"],
            std::vector<std::string>{"vuvedu.token=tok; path=/vuvedu; SameSite=lax; httpOnly; Secure"});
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

}  // namespace
}  // namespace vuvedu::http
