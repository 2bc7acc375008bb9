// The client application's cache: user-info groups with their expiration rules, and the
// refresh of a session's token set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/loopback/server.h"
#include "util/oidc/client_app.h"
#include "util/oidc/test_fixture.h"

namespace vuvedu::oidc {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::HasSubstr;
using testing::OIDCSettings;

// Gives a time as JWT claims hold it: whole seconds since the epoch, `d` from now. The fraction of
// a second is dropped, so the result may lie up to a second early.
int64_t In(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

// `cache_` is the cache of the app built last: each App() call replaces it, so a test that builds
// a second app has to log its subjects in again.
class TokenCacheTest : public ::testing::Test {
 protected:
  // `extra` goes after the two fixed settings as lines of its own, so it has to be complete "key:
  // value" text at the top level.
  std::shared_ptr<ClientApp> App(const std::string& issuer, const std::string& extra = "") {
    cache_ = std::make_shared<testing::RecordingCache>();
    auto app = ClientApp::New(
        OIDCSettings(issuer, "enableUserInfoGroups: true\nuserInfoPath: /userinfo\n" + extra), "",
        nullptr, "/", cache_);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return *app;
  }
  // What a web login of `subject` leaves: the access token.
  void LoggedIn(ClientApp& app, fakeoidc::Provider& idp, const std::string& subject) {
    // The key is made from the subject alone, while the token-set entry in RefreshOfTheTokenSet
    // also needs a session id.
    ASSERT_TRUE(app.SetValueInEncryptedCache(context::Background(),
                                             FormatAccessTokenCacheKey(subject),
                                             idp.AddAccessToken(subject), hours(1)));
  }
  // The group name is a marker: an assertion that sees "id-token-group" knows that the token's own
  // groups were kept. The two hours are what the first case of UserInfoExpiration expects back.
  json Claims(const std::string& issuer, const std::string& sub = "alice") {
    return {{"iss", issuer}, {"sub", sub}, {"exp", In(hours(2))}, {"groups", {"id-token-group"}}};
  }

  std::shared_ptr<testing::RecordingCache> cache_;
};

TEST_F(TokenCacheTest, UserInfoExpiration) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> userinfo_exp;  // none: no "exp"
    std::string configured;                            // userInfoCacheExpiration
    std::chrono::seconds want;
  };
  // Three times compete: the ID token's (two hours in each case), the answer's and the configured
  // one. Of the last two the shorter wins, so 1h with 5m gives 5m and 1h with 2h gives 1h. The ID
  // token's time counts when both are missing.
  const Case cases[] = {
      {"no exp, nothing configured: the ID token's time", std::nullopt, "", hours(2)},
      {"configured below the answer's exp", hours(1), "5m", minutes(5)},
      {"configured beyond the answer's exp", hours(1), "2h", hours(1)},
      {"answer's exp, nothing configured", minutes(30), "", minutes(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider and a new app for each case keep an answer cached by one case from serving
    // the next.
    fakeoidc::Provider idp;
    ASSERT_TRUE(idp.Start());
    // With nothing configured the setting is left out of the text altogether.
    auto app =
        App(idp.issuer(), c.configured.empty() ? "" : "userInfoCacheExpiration: " + c.configured);
    LoggedIn(*app, idp, "alice");
    json info = {{"sub", "alice"}, {"groups", {"devs"}}};
    if (c.userinfo_exp) info["exp"] = In(*c.userinfo_exp);
    idp.SetUserInfo("alice", info);
    auto got =
        app->GetUserInfo(context::Background(), Claims(idp.issuer()), idp.issuer(), "/userinfo");
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(got.claims["groups"], json({"devs"}));
    auto stored = cache_->Expiration(FormatUserInfoResponseCacheKey("alice"));
    // Both sides are in seconds. The clock moves on between building the claims and storing the
    // answer, hence the tolerance; the wanted values lie at least 25 minutes apart, so 5 seconds
    // cannot mix up two cases.
    EXPECT_NEAR(std::chrono::duration<double>(stored).count(), double(c.want.count()), 5.0);
  }
}

// The steps share one provider whose request counter is never reset, so the expected counts are
// running totals (0, 1, 2). Each step on that provider after the first two uses a new subject, out
// of reach of the answers cached before.
TEST_F(TokenCacheTest, GroupsFromUserInfo) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  fakeoidc::Provider jwt_idp({.userinfo_jwt = true});
  ASSERT_TRUE(jwt_idp.Start());

  // Tokens of the server itself never cause a request.
  auto app = App(idp.issuer());
  LoggedIn(*app, idp, "alice");
  // The last argument is the issuer name of the server's own tokens. Here it equals the "iss" of
  // the claims, which therefore come back with their groups unchanged, although alice has an
  // access token that could have been used.
  auto own = app->SetGroupsFromUserInfo(context::Background(), Claims("vuvedu"), "vuvedu");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)["groups"], json({"id-token-group"}));
  EXPECT_EQ(idp.userinfo_requests(), 0);

  // The provider's groups replace the token's; the answer is cached.
  for (int i = 0; i < 2; ++i) {
    auto replaced =
        app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer()), "vuvedu");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_EQ((*replaced)["groups"], json({"userinfo-group"}));
  }
  // Two passes, one request: the second was answered from the cache.
  EXPECT_EQ(idp.userinfo_requests(), 1);

  // An answer for another subject is refused, fetched or cached.
  idp.SetUserInfo("bob", {{"sub", "mallory"}, {"groups", {"admins"}}});
  LoggedIn(*app, idp, "bob");
  for (int i = 0; i < 2; ++i) {
    auto mismatch =
        app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer(), "bob"), "vuvedu");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_THAT(
        mismatch.error().message(),
        HasSubstr("subject of claims from user info endpoint didn't match subject of idToken"));
  }
  // Two passes raise the total from 1 to 2, not to 3. The mismatching answer was cached as well,
  // and the second pass compared the subjects again on the cached copy.
  EXPECT_EQ(idp.userinfo_requests(), 2);

  // Without groups in the answer the claims hold a null.
  idp.SetUserInfo("carol", {{"sub", "carol"}});
  LoggedIn(*app, idp, "carol");
  auto none =
      app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer(), "carol"), "vuvedu");
  ASSERT_TRUE(none.has_value());
  // The token's own "id-token-group" must not survive. Indexing a non-const json object yields
  // null for an absent key too, so this holds whether the null is stored or the key is gone.
  EXPECT_TRUE((*none)["groups"].is_null());

  // No access token (no web login), or one the provider no longer accepts.
  auto never =
      app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer(), "dave"), "vuvedu");
  ASSERT_FALSE(never.has_value());
  EXPECT_THAT(never.error().message(),
              HasSubstr("error while quering userinfo endpoint: no accessToken for dave"));
  LoggedIn(*app, idp, "erin");
  // Erin's token is in the cache, so unlike dave's case the failure comes from the request itself.
  // The revocation names no subject and therefore comes after the other steps that use this
  // provider.
  idp.RevokeAccessTokens();
  auto revoked =
      app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer(), "erin"), "vuvedu");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(), "error while quering userinfo endpoint");

  // A signed answer is verified with the provider's keys.
  auto jwt_app = App(jwt_idp.issuer());
  // The second app has its own cache, and the token has to come from the provider that will be
  // asked for the user info.
  LoggedIn(*jwt_app, jwt_idp, "alice");
  auto signed_info =
      jwt_app->SetGroupsFromUserInfo(context::Background(), Claims(jwt_idp.issuer()), "vuvedu");
  ASSERT_TRUE(signed_info.has_value()) << signed_info.error().message();
  EXPECT_EQ((*signed_info)["groups"], json({"userinfo-group"}));
}

TEST_F(TokenCacheTest, OnlyAnExactJWTContentTypeIsVerified) {
  // A content type with a parameter is read as JSON.
  loopback::Server server([](const loopback::Request&, loopback::Conn& conn) {
    // The body is bare JSON without a single dot, so it could not pass as a signed token of three
    // parts. Getting its groups back shows that it was read as JSON.
    conn.Write(loopback::Response(200, "application/jwt; charset=utf-8",
                                  R"({"sub":"alice","groups":["plain"]})"));
  });
  ASSERT_TRUE(server.Start());
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  const std::string issuer = "http://" + server.address();
  auto app = App(issuer);
  // `idp` only supplies some access token here; the loopback server gives the same answer to any
  // request.
  LoggedIn(*app, idp, "alice");
  auto got = app->SetGroupsFromUserInfo(context::Background(), Claims(issuer), "vuvedu");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["groups"], json({"plain"}));
}

TEST_F(TokenCacheTest, AUserInfoEndpointThatNeverAnswersDoesNotHoldTheRequest) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  idp.SetUserInfoDelay(std::chrono::minutes(10));
  auto app = App(idp.issuer());
  app->set_user_info_timeout(std::chrono::milliseconds(300));
  LoggedIn(*app, idp, "alice");
  const auto start = std::chrono::steady_clock::now();
  auto got = app->SetGroupsFromUserInfo(context::Background(), Claims(idp.issuer()), "vuvedu");
  // The bound lies far above the timeout of 300 ms and far below the delay of 10 minutes, so a
  // slow machine passes and waiting for the answer does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("error fetching user info endpoint"));
  // Nothing was cached: the next request asks again (and is refused again).
  EXPECT_EQ(cache_->Writes(FormatUserInfoResponseCacheKey("alice")), 0);
  // The test overrides the timeout, so the default is checked as a constant.
  EXPECT_EQ(kUserInfoTimeout, std::chrono::seconds(10));
}

TEST_F(TokenCacheTest, RefreshOfTheTokenSet) {
  struct Case {
    std::string name;
    bool rotate_access_token;
    int writes;  // of the token-set entry, the first one included
  };
  // The entry is written again only when the refresh brings a different access token. Both cases
  // still expect the new ID token to be returned.
  for (const Case& c : {Case{"new access token rewrites the entry", true, 2},
                        Case{"same access token leaves it", false, 1}}) {
    SCOPED_TRACE(c.name);
    fakeoidc::Provider idp({.rotate_access_token = c.rotate_access_token});
    ASSERT_TRUE(idp.Start());
    auto app = App(idp.issuer(), "refreshTokenThreshold: 5m");
    // Subject and session id must equal "sub" and "sid" of the claims below, or the lookup would
    // miss the entry.
    const std::string key = FormatOidcTokenCacheKey("alice", "s1");
    const json claims = {
        {"iss", idp.issuer()}, {"sub", "alice"}, {"sid", "s1"}, {"exp", In(minutes(1))}};

    // Nothing cached: nothing to refresh, and no error.
    auto nothing = app->CheckAndRefreshToken(context::Background(), claims, minutes(5));
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(*nothing, "");

    // One minute of life is left: more than a threshold of 0, less than one of 5 minutes. The same
    // token thus serves both the call that does nothing and the one that refreshes.
    Token token{.access_token = idp.AddAccessToken("alice"),
                .token_type = "bearer",
                .refresh_token = idp.AddRefreshToken("alice"),
                .expiry = std::chrono::system_clock::now() + minutes(1),
                .extra = {{"id_token", "old-id-token"}}};
    // This is the first of the writes that the case counts.
    ASSERT_TRUE(app->SetValueInEncryptedCache(
        context::Background(), key,
        OidcTokenCacheToJSON(NewOidcTokenCache("https://cd.example.com/auth/callback", token)),
        hours(1)));

    // With a threshold of 0 a token that has not expired needs nothing.
    auto not_due =
        app->CheckAndRefreshToken(context::Background(), claims, std::chrono::seconds(0));
    ASSERT_TRUE(not_due.has_value());
    EXPECT_EQ(*not_due, "");
    EXPECT_EQ(idp.refreshes(), 0);

    auto fresh = app->CheckAndRefreshToken(context::Background(), claims, minutes(5));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(*fresh, idp.last_id_token());
    EXPECT_EQ(idp.refreshes(), 1);
    EXPECT_EQ(cache_->Writes(key), c.writes);
    auto record = app->GetValueFromEncryptedCache(context::Background(), key);
    // Two checks, because the read can fail and, when it succeeds, can still find no entry.
    ASSERT_TRUE(record && record->has_value());
    auto read = GetOidcTokenCacheFromJSON(**record);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->token.access_token != token.access_token, c.rotate_access_token);
  }
}

TEST(TokenCacheRecord, JSONForm) {
  Token token{
      .access_token = "a", .refresh_token = "r", .expires_in = 60, .extra = {{"id_token", "i"}}};
  // 1700000000 is 2023-11-14T22:13:20Z. The 250 ms are printed as ".25", without the trailing
  // zero.
  token.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                 std::chrono::milliseconds(250);
  const std::string text =
      OidcTokenCacheToJSON(NewOidcTokenCache("https://x/auth/callback", token));
  // Both sides are parsed, so the order of members does not matter. The token has no type, and the
  // expected text has no "token_type": an empty one is left out.
  EXPECT_EQ(json::parse(text),
            json::parse(R"({"redirect_url":"https://x/auth/callback","token_extra_id_token":"i",
                            "token":{"access_token":"a","refresh_token":"r","expires_in":60,
                                     "expiry":"2023-11-14T22:13:20.25Z"}})"));
  auto back = GetOidcTokenCacheFromJSON(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token.expiry, token.expiry);
  // The ID token is written beside "token" as "token_extra_id_token" and has to return to `extra`
  // on reading.
  EXPECT_EQ(back->token.extra["id_token"], "i");
  EXPECT_EQ(GetOidcTokenCacheFromJSON(R"({"redirect_url":"x"})").error().message(), "empty token");
  // A token without expiry writes the zero time.
  EXPECT_THAT(OidcTokenCacheToJSON(NewOidcTokenCache("x", Token{.access_token = "a"})),
              HasSubstr(R"("expiry":"0001-01-01T00:00:00Z")"));
  // Claims without "exp" count as expired long ago: the time left is below minus one year.
  EXPECT_LT(GetTokenExpiration(json::object()), -hours(24 * 365));
}

}  // namespace
}  // namespace vuvedu::oidc
