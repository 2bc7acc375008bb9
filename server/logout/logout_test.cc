/*
 * Runs the logout handler on hand-made requests, with token check and revocation replaced by
 * lambdas that work on the fixture's fields. A test sets claims_ and, where needed,
 * revoke_result_, sends a request through Make and Serve, then reads the response and the calls
 * recorded in revoked_. The service address and the provider's logout page come from the settings
 * seeded in SetUp.
 */
#include "server/logout/logout.h"

#include <gtest/gtest.h>

#include "util/settings/test_fixture.h"

namespace vuvedu::server::logout {
namespace {

using namespace std::chrono_literals;
namespace sess = ::vuvedu::session;

class LogoutTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    // The logout URL holds both placeholders, so the expected Location shows that each was filled.
    Seed({{"oidc.config",
           "name: idp\nissuer: https://idp\nclientID: x\n"
           "logoutURL: https://idp/logout?t={{token}}&r={{logoutRedirectURL}}\n"},
          {"url", "https://cd.example.com"}},
         {{"server.secretkey", "0123456789abcdef"}});
  }

  // The lambdas hold `this`: claims_ and revoke_result_ are read when a request is served, not
  // when the handler is made, and the handler must not outlive the fixture.
  Handler Make(std::string base_href = "/") {
    return Handler(
        &Manager(),
        [this](const context::Context&, const std::string& token) {
          // Just this one token is refused; any other text passes and carries the current claims_.
          if (token == "bad.bad.bad") return sess::Verification{.err = errors::Error("forged")};
          return sess::Verification{.claims = claims_};
        },
        [this](const context::Context&, const std::string& id, std::chrono::milliseconds ttl) {
          // Recorded before the result is returned, so a revocation set to fail is listed too.
          revoked_.emplace_back(id, ttl);
          return revoke_result_;
        },
        "", std::move(base_href));
  }

  httpserver::Response Serve(const Handler& h, const std::string& cookie) {
    httpserver::Request req{.method = "GET", .target = "/auth/logout", .path = "/auth/logout"};
    req.header["Host"] = {"cd.example.com"};
    // An empty argument sends no Cookie header at all, which is a different case from a cookie
    // with an empty value.
    if (!cookie.empty()) req.header["Cookie"] = {cookie};
    httpserver::Response res;
    h.ServeHTTP(req, res);
    return res;
  }

  // The "exp" value for a moment `d` from now, in whole seconds since the epoch; a negative `d`
  // lies in the past.
  int64_t In(std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + d).time_since_epoch())
        .count();
  }

  nlohmann::json claims_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> revoked_;
  // A default Status is a success, so revocations work until a test stores an error here.
  errors::Status revoke_result_;
};

TEST_F(LogoutTest, ClearsEveryTokenCookieAndRevokesTheToken) {
  claims_ = {{"iss", "vuvedu"}, {"jti", "id-1"}, {"exp", In(1h)}};
  // Cookie "x" does not begin with the token cookie's name, so it gets no clearing header. The
  // base href "/vorn/" appears as the path "/vorn".
  auto res = Serve(Make("/vorn/"), "vuvedu.token=3:a.; vuvedu.token-1=b.; vuvedu.token-2=c; x=1");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header["Location"], std::vector<std::string>{"https://cd.example.com"});
  EXPECT_EQ(res.header["Set-Cookie"],
            (std::vector<std::string>{"vuvedu.token=; Path=/vorn", "vuvedu.token-1=; Path=/vorn",
                                      "vuvedu.token-2=; Path=/vorn"}));
  ASSERT_EQ(revoked_.size(), 1u);
  EXPECT_EQ(revoked_[0].first, "id-1");
  // "exp" is cut to whole seconds, so slightly less than 3600 s remain; the ten seconds of slack
  // cover a slow run.
  EXPECT_GT(revoked_[0].second, 3590s);

  // Identity-provider tokens: revoked under at_hash and sent to the provider's logout page.
  claims_ = {{"iss", "https://idp"}, {"at_hash", "h"}, {"exp", In(1h)}};
  res = Serve(Make(), "vuvedu.token=x.y.z");
  EXPECT_EQ(res.header["Location"],
            std::vector<std::string>{"https://idp/logout?t=x.y.z&r=https://cd.example.com"});
  EXPECT_EQ(res.header["Set-Cookie"], std::vector<std::string>{"vuvedu.token=; Path=/"});
  EXPECT_EQ(revoked_.back().first, "h");

  // Without expiry: revoked for ever, as it would otherwise work for ever.
  claims_ = {{"iss", "vuvedu"}, {"jti", "id-3"}};
  EXPECT_EQ(Serve(Make(), "vuvedu.token=a.b.c").status, 303);
  EXPECT_EQ(revoked_.back(), std::make_pair(std::string("id-3"), sess::kForever));

  // Forged, expired or without any id: cookies cleared, nothing revoked.
  revoked_.clear();
  claims_ = {{"iss", "vuvedu"}, {"jti", "id-2"}, {"exp", In(-1h)}};
  EXPECT_EQ(Serve(Make(), "vuvedu.token=a.b.c").status, 303);
  claims_ = {{"iss", "vuvedu"}, {"exp", In(1h)}};
  EXPECT_EQ(Serve(Make(), "vuvedu.token=a.b.c").status, 303);
  res = Serve(Make(), "vuvedu.token=bad.bad.bad");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header["Set-Cookie"].size(), 1u);
  EXPECT_TRUE(revoked_.empty());
}

TEST_F(LogoutTest, AnswersErrorsWithoutACookieOrWhenRevocationFails) {
  // Joining the cookies fails here, so the message ends with that cause, and the handler returns
  // before it adds a Set-Cookie header.
  auto none = Serve(Make(), "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body,
            "Failed to retrieve VuveDU auth token: failed to retrieve cookie vuvedu.token");
  EXPECT_TRUE(none.header["Set-Cookie"].empty());
  // This time the cookie exists, so joining succeeds and the separate check for an empty token
  // answers, with no cause to add.
  auto empty = Serve(Make(), "vuvedu.token=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Failed to retrieve VuveDU auth token");

  // The id and the remaining hour are both needed for the handler to reach the revocation that
  // fails.
  claims_ = {{"iss", "vuvedu"}, {"jti", "id-1"}, {"exp", In(1h)}};
  revoke_result_ = std::unexpected(errors::Error("dial tcp: connection refused"));
  auto failed = Serve(Make(), "vuvedu.token=a.b.c");
  EXPECT_EQ(failed.status, 500);  // never reported as a completed logout
  EXPECT_EQ(failed.body, "Failed to revoke VuveDU auth token: dial tcp: connection refused");
  // The cookie is cleared even so, because its header is added before the revocation is tried.
  EXPECT_EQ(failed.header["Set-Cookie"].size(), 1u);
}

// "{{token}}" appears twice to show that every occurrence is filled, and the space in "x y" must
// come out as a space, not as "%20".
TEST(LogoutURL, FillsBothPlaceholdersAsTheyAre) {
  EXPECT_EQ(ConstructLogoutURL(
                "https://idp/o?id_token_hint={{token}}&r={{logoutRedirectURL}}&t={{token}}",
                "a.b.c", "https://cd/x y"),
            "https://idp/o?id_token_hint=a.b.c&r=https://cd/x y&t=a.b.c");
}

}  // namespace
}  // namespace vuvedu::server::logout
