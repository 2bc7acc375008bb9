/*
 * Drives the single sign-on client through whole logins against a fake identity provider, with a
 * cookie jar standing in for the browser. A typical test builds an application from settings,
 * calls the login handler, follows the returned authorisation URL to the fake provider and hands
 * the callback part of the answer to the callback handler. The same jar must be passed to login
 * and callback, because the state cookie set by the first is checked by the second. Return URL
 * matching and the claims parameter are tested as plain functions, without a provider.
 */
#include "util/oidc/client_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "util/crypto/crypto.h"
#include "util/oidc/test_fixture.h"

namespace vuvedu::oidc {
namespace {

using testing::BrowserRequest;
using ::testing::HasSubstr;
using testing::KeepCookies;
using testing::OIDCSettings;
using testing::QueryParam;
using ::testing::StartsWith;
using Jar = std::map<std::string, std::string>;

// Gives back the first whole Set-Cookie line for the name, attributes included, so that tests can
// look for "; Secure" and the like, which the jar's values do not show. The "=" in the comparison
// keeps a longer cookie name with the same beginning from matching. An empty string means the
// response did not touch the cookie.
std::string SetCookie(const httpserver::Response& r, std::string_view name) {
  auto it = r.header.find("Set-Cookie");
  if (it == r.header.end()) return "";
  for (const auto& c : it->second) {
    if (c.starts_with(std::string(name) + "=")) return c;
  }
  return "";
}

// The provider's answer to an authorisation URL: where it sends the browser next. `host` takes
// the place of the URL's scheme and host (for a provider behind a proxy).
std::string Authorise(const std::string& url, const std::string& host = "") {
  std::string target = url;
  if (!host.empty()) target = host + url.substr(url.find('/', url.find("://") + 3));
  http::CurlTransport transport;
  http::Request req{.url = target};
  auto resp = transport.RoundTrip(req);
  EXPECT_TRUE(resp.has_value());
  // The redirect itself is the result, so it is read from the answer and not followed. After a
  // failed request the result is empty, and CallbackTarget then throws std::out_of_range because
  // the callback path is not found in it.
  return resp ? http::HeaderGet(resp->header, "Location") : "";
}

// The path and query of the callback URL the provider redirected to.
std::string CallbackTarget(const std::string& location) {
  return location.substr(location.find("/auth/callback"));
}

// Googletest builds a new fixture for each test, so cache entries do not carry over between tests,
// while the applications built within one test share the same cache.
class ClientAppTest : public ::testing::Test {
 protected:
  // A failed construction is recorded and gives null, so callers need ASSERT_TRUE before they
  // dereference the result. The error is read only when the expectation fails, since the streamed
  // part is not evaluated otherwise; calling error() on a good result would be invalid.
  std::shared_ptr<ClientApp> App(const settings::VuveDUSettings& s, const std::string& dex = "") {
    auto app = ClientApp::New(s, dex, nullptr, "/", cache_);
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return app ? *app : nullptr;
  }
  // The request is built from the jar before the handler runs, and the response's cookies are kept
  // in the jar afterwards. The state cookie thus reaches a later Callback on the same jar.
  httpserver::Response Login(ClientApp& app, const std::string& target, Jar& jar) {
    httpserver::Response r;
    app.HandleLogin(BrowserRequest(target, jar), r);
    KeepCookies(r, jar);
    return r;
  }
  httpserver::Response Callback(ClientApp& app, const httpserver::Request& req, Jar& jar) {
    httpserver::Response r;
    app.HandleCallback(req, r);
    KeepCookies(r, jar);
    return r;
  }

  std::shared_ptr<testing::RecordingCache> cache_ = std::make_shared<testing::RecordingCache>();
};

TEST(ReturnURL, Table) {
  const std::vector<std::string> allowed = {"https://cd.example.com/apps",
                                            "https://other.example.com"};
  struct Case {
    std::string url;
    bool valid;
  };
  // Each refused URL departs from the allowed entries in one respect: scheme, port, host or path.
  // Dot segments are resolved before the prefix test, so "/apps/../apps/x" becomes "/apps/x" and
  // passes, while "/apps/../admin" becomes "/admin" and fails. "%0a" and "%0d" are refused like a
  // raw line break, which shows that the decoded path is what gets examined.
  const Case cases[] = {
      {"", true},
      {"https://cd.example.com/apps", true},
      {"https://cd.example.com/apps/guestbook", true},
      {"https://cd.example.com/appsmith", true},  // a text prefix, not a segment prefix
      {"HTTPS://cd.example.com/apps", true},
      {"https://cd.example.com/apps/../apps/x", true},
      {"https://cd.example.com/apps/../admin", false},
      {"https://cd.example.com//apps", true},
      {"https://cd.example.com/", false},
      {"https://other.example.com", true},
      {"http://cd.example.com/apps", false},
      {"https://cd.example.com:8443/apps", false},
      {"https://evil.example.com/apps", false},
      {"/apps", false},
      {"https://cd.example.com/apps/%0aSet-Cookie:x", false},
      {"https://cd.example.com/apps/%0d", false},
      {"https://cd.example.com/apps\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsValidRedirectURL(c.url, allowed), c.valid);
  }
  // With no server URL only relative return URLs pass.
  EXPECT_TRUE(IsValidRedirectURL("/apps", {""}));
  // The empty entry has neither scheme nor host, and both must match exactly, so an absolute URL
  // cannot pass here.
  EXPECT_FALSE(IsValidRedirectURL("https://cd.example.com/apps", {""}));
}

TEST(ClaimsParameter, OnlyWhenClaimsAreRequested) {
  std::vector<Param> options{{"a", "b"}};
  EXPECT_EQ(AppendClaimsAuthenticationRequestParameter(options, {}), options);
  auto with = AppendClaimsAuthenticationRequestParameter(
      options, {{"groups", {.essential = true}}, {"acr", {.values = {"x", "y"}}}});
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[1].first, "claims");
  // The texts are compared as parsed JSON, so member order does not matter. "acr" must come
  // without "essential" and "groups" without "value" or "values", as empty members are left out.
  // The inner {"x", "y"} becomes an array because its elements are not key and value pairs.
  EXPECT_EQ(
      nlohmann::json::parse(with[1].second),
      (nlohmann::json{
          {"id_token", {{"groups", {{"essential", true}}}, {"acr", {{"values", {"x", "y"}}}}}}}));
}

TEST_F(ClientAppTest, CodeFlowWithPKCE) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  // The domain hint is padded with spaces on purpose: the authorisation URL below must carry
  // "corp" without them.
  auto app =
      App(OIDCSettings(idp.issuer(), "enablePKCEAuthentication: true\ndomainHint: ' corp '"));
  ASSERT_TRUE(app);
  Jar jar;
  auto login =
      Login(*app, "/auth/login?return_url=https%3A%2F%2Fcd.example.com%2Fapplications", jar);
  ASSERT_EQ(login.status, 303) << login.body;
  const std::string auth = http::HeaderGet(login.header, "Location");
  EXPECT_THAT(auth, StartsWith(idp.issuer() + "/auth?"));
  EXPECT_EQ(QueryParam(auth, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryParam(auth, "domain_hint"), "corp");
  EXPECT_EQ(QueryParam(auth, "redirect_uri"), "https://cd.example.com/auth/callback");
  EXPECT_EQ(QueryParam(auth, "scope"), "openid profile email groups");
  EXPECT_EQ(QueryParam(auth, "state").size(), 24u);
  const std::string state_cookie = SetCookie(login, kStateCookieName);
  EXPECT_THAT(state_cookie, HasSubstr("; Expires="));
  EXPECT_THAT(state_cookie, HasSubstr("; HttpOnly; Secure; SameSite=Lax"));

  auto callback = Callback(*app, BrowserRequest(CallbackTarget(Authorise(auth)), jar), jar);
  ASSERT_EQ(callback.status, 303) << callback.body;
  EXPECT_EQ(http::HeaderGet(callback.header, "Location"), "https://cd.example.com/applications");
  EXPECT_EQ(jar[std::string(http::kAuthCookieName)], idp.last_id_token());
  EXPECT_THAT(SetCookie(callback, http::kAuthCookieName), HasSubstr("; Secure"));
  // Indexing a map creates a missing entry with an empty value, so this holds whether the jar kept
  // the cookie with no value or dropped it.
  EXPECT_EQ(jar[kStateCookieName], "");  // spent
  EXPECT_THAT(idp.client_ids(), ::testing::ElementsAre("vorn-cd"));

  // What the login left in the cache, encrypted.
  auto access = app->GetValueFromEncryptedCache(context::Background(), "access_token_alice");
  // There are two layers to check: the outer result fails on a cache or decryption error, the
  // inner optional is empty on a plain miss.
  ASSERT_TRUE(access.has_value());
  ASSERT_TRUE(access->has_value());
  EXPECT_THAT(**access, StartsWith("access-"));
  // The key is made of the token's subject and its session ID, here "alice" and "session-1".
  auto set = app->GetValueFromEncryptedCache(context::Background(), "oidc_token_alice_session-1");
  ASSERT_TRUE(set && set->has_value());
  auto record = GetOidcTokenCacheFromJSON(**set);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->redirect_url, "https://cd.example.com/auth/callback");
  EXPECT_EQ(record->token_extra_id_token, idp.last_id_token());
  EXPECT_THAT(record->token.refresh_token, StartsWith("refresh-"));
  // The entry lives for the time left on the ID token, which shrinks while the test runs, so a
  // lower bound is checked instead of an exact duration.
  EXPECT_GT(cache_->Expiration("access_token_alice"), std::chrono::minutes(59));

  // Without a return URL the login ends at the base href.
  jar.clear();
  login = Login(*app, "/auth/login", jar);
  callback = Callback(
      *app,
      BrowserRequest(CallbackTarget(Authorise(http::HeaderGet(login.header, "Location"))), jar),
      jar);
  ASSERT_EQ(callback.status, 303) << callback.body;
  // "/" is the base href that App passes to the constructor.
  EXPECT_EQ(http::HeaderGet(callback.header, "Location"), "/");
}

TEST_F(ClientAppTest, LoginRefusals) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto app = App(OIDCSettings(idp.issuer()));
  ASSERT_TRUE(app);
  // The targets differ from the server URL by scheme, by port and by being relative. A relative
  // URL passes only where the allowed entry is empty too, which is not so here.
  for (const std::string target : {"/auth/login?return_url=http%3A%2F%2Fcd.example.com%2F",
                                   "/auth/login?return_url=https%3A%2F%2Fcd.example.com%3A444%2F",
                                   "/auth/login?return_url=%2Fapplications"}) {
    SCOPED_TRACE(target);
    Jar jar;
    auto r = Login(*app, target, jar);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr("Invalid redirect URL: the protocol and host (including port)"));
    // The return URL is checked before the state is made, so a refused login must leave no state
    // cookie behind.
    EXPECT_TRUE(jar.empty());
  }
  // Construction makes no request, so building the application succeeds even though nothing is
  // expected to listen on port 1. The failure appears at the login, as a 500 and not the 400 of a
  // bad return URL.
  auto down = App(OIDCSettings("http://127.0.0.1:1"));
  Jar jar;
  auto r = Login(*down, "/auth/login", jar);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("failed to query provider"));
}

TEST_F(ClientAppTest, StateTampering) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  const auto settings = OIDCSettings(idp.issuer());
  auto app = App(settings);
  ASSERT_TRUE(app);
  // Deriving the key from the server signature lets the test seal a cookie that the application
  // can decrypt, which is needed to get past decryption to the later checks.
  auto key = crypto::KeyFromPassphrase(settings.server_signature);
  ASSERT_TRUE(key.has_value());
  auto cookie_of = [&](const std::string& plain) {
    auto sealed = crypto::Encrypt(plain, *key);
    std::string hex;
    // The cookie carries the sealed bytes as two hexadecimal digits each. Taking them as unsigned
    // char matters: a byte such as 0x9f would otherwise be negative where char is signed and would
    // not print as "9f".
    for (unsigned char c : *sealed) hex += fmt::format("{:02x}", c);
    return hex;
  };
  Jar jar;
  auto login = Login(*app, "/auth/login", jar);
  const std::string state = QueryParam(http::HeaderGet(login.header, "Location"), "state");
  // Another state: the first letter changed (the states are random letters).
  const std::string other_state = (state.front() == 'x' ? "y" : "x") + state.substr(1);
  std::string flipped = jar[kStateCookieName];
  // The replacement is still a hexadecimal digit, so decoding succeeds and the changed last byte
  // is caught by the AES-GCM authentication instead.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    Jar jar;
    std::string state;
    std::string error;
  };
  // The cases are ordered by how far the callback gets: finding the cookie, decoding it,
  // decrypting it, comparing the state and finally checking the return URL. Each expected text
  // belongs to its own stage, so a check that is dropped or moved shows up.
  const std::vector<Case> cases = {
      {"no state cookie", {}, state, "http: named cookie not present"},
      {"not hexadecimal", {{kStateCookieName, "zz"}}, state, "encoding/hex"},
      {"changed on the way", {{kStateCookieName, flipped}}, state, "message authentication failed"},
      {"another state", jar, other_state, "invalid state in 'vuvedu.oauthstate' cookie"},
      {"return URL moved to another host",
       {{kStateCookieName, cookie_of(state + "\nhttps://evil.example.com/\n\n")}},
       state,
       "failed to verify app state: invalid return URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Callback writes to the jar it is given, and the cases are const, so each run works on a
    // copy.
    Jar used = c.jar;
    auto r = Callback(*app, BrowserRequest("/auth/callback?code=c&state=" + c.state, used), used);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(c.error));
    EXPECT_EQ(SetCookie(r, kStateCookieName), "");  // the cookie stays as it was
  }
}

TEST_F(ClientAppTest, ImplicitFlowChecksTheNonce) {
  fakeoidc::Provider idp({.code_flow = false});
  ASSERT_TRUE(idp.Start());
  auto app = App(OIDCSettings(idp.issuer()));
  ASSERT_TRUE(app);

  struct Case {
    std::string name;
    // The ID token the page posts back: the provider's, or one of another login.
    std::function<std::string(const std::string& issued)> token;
    int status;
  };
  const std::vector<Case> cases = {
      {"the provider's token", [](const std::string& issued) { return issued; }, 303},
      {"a token of another login",
       [&](const std::string&) {
         // The same provider issues this token for the same client, so the nonce is what sets it
         // apart. It has 24 characters like a real one, so a check of the length alone would not
         // catch it.
         return idp.IssueIDToken("alice", std::chrono::hours(1), "AAAAAAAAAAAAAAAAAAAAAAAA",
                                 "vorn-cd");
       },
       400},
      {"a token without a nonce",
       [&](const std::string&) {
         return idp.IssueIDToken("alice", std::chrono::hours(1), "", "vorn-cd");
       },
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Jar jar;
    auto login = Login(*app, "/auth/login?return_url=https%3A%2F%2Fcd.example.com%2Fapps", jar);
    ASSERT_EQ(login.status, 303);
    const std::string auth = http::HeaderGet(login.header, "Location");
    EXPECT_EQ(QueryParam(auth, "response_type"), "id_token");
    EXPECT_EQ(QueryParam(auth, "nonce").size(), 24u);
    const std::string back = Authorise(auth);
    ASSERT_NE(back.find('#'), std::string::npos);

    // The fragment never reaches the server: it answers the page, whose script posts it.
    auto page = Callback(*app, BrowserRequest("/auth/callback", jar), jar);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("window.location.hash"));
    // QueryParam reads a query, so the fragment is given a leading "?": "#state=S&id_token=T" is
    // read as "?state=S&id_token=T".
    const std::string state = QueryParam("?" + back.substr(back.find('#') + 1), "state");
    const std::string posted =
        c.token(QueryParam("?" + back.substr(back.find('#') + 1), "id_token"));
    // State and token go into the form unescaped. That works because the state is made of letters
    // and a JWT of base64url characters and dots.
    auto done = Callback(
        *app,
        BrowserRequest("/auth/callback", jar, "POST", "state=" + state + "&id_token=" + posted),
        jar);
    EXPECT_EQ(done.status, c.status) << done.body;
    if (c.status == 303) {
      EXPECT_EQ(http::HeaderGet(done.header, "Location"), "https://cd.example.com/apps");
      EXPECT_EQ(jar[std::string(http::kAuthCookieName)], posted);
      // The match is case-sensitive: the token cookie spells the attribute "httpOnly", unlike the
      // "HttpOnly" of the state cookie.
      EXPECT_THAT(SetCookie(done, http::kAuthCookieName), HasSubstr("httpOnly"));
    } else {
      EXPECT_THAT(done.body, HasSubstr("nonce does not match"));
      // count leaves the jar unchanged, whereas indexing would add the entry it is looking for.
      EXPECT_EQ(jar.count(std::string(http::kAuthCookieName)), 0u);
    }
  }
}

TEST_F(ClientAppTest, CallbackAnswersWithoutACode) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  auto app = App(OIDCSettings(idp.issuer()));
  ASSERT_TRUE(app);
  Jar jar;
  // The jar is empty, so the provider's error must be answered before any state cookie is
  // required. "%3Cb%3E" decodes to "<b>" and "no+%26" to "no &"; both come back escaped for HTML,
  // joined by a colon.
  auto err = Callback(
      *app, BrowserRequest("/auth/callback?error=%3Cb%3E&error_description=no+%26", jar), jar);
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "&lt;b&gt;: no &amp;\n");
  // With neither a code nor an ID token, GET and POST alike get the script page, since the browser
  // may still hold the tokens in the fragment.
  for (const auto& req : {BrowserRequest("/auth/callback"),
                          BrowserRequest("/auth/callback", {}, "POST", "refresh_token=r")}) {
    auto page = Callback(*app, req, jar);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<script>"));
  }
}

TEST_F(ClientAppTest, AzureWorkloadIdentityAssertion) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  testenv::TempDir dir;
  const std::string file = dir.Write("token", "assertion-1");
  auto app = App(OIDCSettings(idp.issuer(), "azure:\n  useWorkloadIdentity: true\n"));
  ASSERT_TRUE(app);
  // Each run uses its own jar, so a repeated login shares only the application, and with it the
  // assertion kept there.
  auto login_and_callback = [&] {
    Jar jar;
    auto login = Login(*app, "/auth/login", jar);
    return Callback(
        *app,
        BrowserRequest(CallbackTarget(Authorise(http::HeaderGet(login.header, "Location"))), jar),
        jar);
  };
  {
    // The failing cases have to run before the good one: once an assertion has been read it is
    // reused, and a missing variable or file would go unnoticed. The login still succeeds here, as
    // the assertion is needed only when the code is redeemed.
    testenv::ScopedEnv unset("AZURE_FEDERATED_TOKEN_FILE", nullptr);
    auto r = login_and_callback();
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body, HasSubstr("failed to generate client assertion: AZURE_FEDERATED_TOKEN_FILE "
                                  "env variable not found"));
  }
  {
    testenv::ScopedEnv missing("AZURE_FEDERATED_TOKEN_FILE", dir.Path("none").c_str());
    EXPECT_THAT(login_and_callback().body, HasSubstr("specified file does not exist"));
  }
  testenv::ScopedEnv set("AZURE_FEDERATED_TOKEN_FILE", file.c_str());
  auto r = login_and_callback();
  ASSERT_EQ(r.status, 303) << r.body;
  auto form = idp.last_token_request();
  EXPECT_EQ(form["client_assertion"], "assertion-1");
  EXPECT_EQ(form["client_assertion_type"],
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  // The assertion read is reused for ten minutes.
  dir.Write("token", "assertion-2");
  ASSERT_EQ(login_and_callback().status, 303);
  EXPECT_EQ(idp.last_token_request()["client_assertion"], "assertion-1");
}

TEST_F(ClientAppTest, DebugPageOnlyForExactlyOne) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  for (const char* value : {"1", "true", " 1"}) {
    SCOPED_TRACE(value);
    // The variable stays set through construction, login and callback, so it is in force at
    // whichever step it is read.
    testenv::ScopedEnv debug("VUVEDU_SSO_DEBUG", value);
    auto app = App(OIDCSettings(idp.issuer()));
    ASSERT_TRUE(app);
    Jar jar;
    auto login = Login(*app, "/auth/login", jar);
    auto callback = Callback(
        *app,
        BrowserRequest(CallbackTarget(Authorise(http::HeaderGet(login.header, "Location"))), jar),
        jar);
    // The string_view compares the text; comparing the bare pointers would not.
    if (std::string_view(value) == "1") {
      EXPECT_EQ(callback.status, 200);
      EXPECT_THAT(callback.body, HasSubstr("Refresh Token:"));
      EXPECT_THAT(callback.body, HasSubstr("Redeem refresh token"));
      // The claims are shown as JSON inside HTML, so their quotation marks appear as "&#34;".
      EXPECT_THAT(callback.body, HasSubstr("&#34;sub&#34;: &#34;alice&#34;"));
    } else {
      EXPECT_EQ(callback.status, 303);
    }
  }
}

TEST_F(ClientAppTest, DexTokenRequestsGoToTheDexServer) {
  fakeoidc::Provider dex;
  ASSERT_TRUE(dex.Start());
  // The fake listens on a local address but names the public URL as its issuer, like Dex behind
  // the API server. Requests from the application reach it only if the transport sends them to
  // dex.address().
  dex.SetIssuer(std::string(testing::kServerURL) + "/api/dex");
  settings::VuveDUSettings s;
  s.url = testing::kServerURL;
  s.server_signature = "0123456789abcdef0123456789abcdef";
  s.dex_config = "connectors:\n- type: github\n  id: gh\n  name: GitHub\n  config: {}\n";
  auto app = App(s, dex.address());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->IssuerURL(), "https://cd.example.com/api/dex");
  Jar jar;
  auto login = Login(*app, "/auth/login", jar);
  ASSERT_EQ(login.status, 303) << login.body;
  const std::string auth = http::HeaderGet(login.header, "Location");
  EXPECT_THAT(auth, StartsWith("https://cd.example.com/api/dex/auth?"));
  // "federated:id" is requested in addition to the scopes seen in the login with a configured OIDC
  // provider.
  EXPECT_EQ(QueryParam(auth, "scope"), "openid profile email groups federated:id");
  EXPECT_EQ(QueryParam(auth, "client_id"), "vorn-cd");
  // The browser reaches Dex through the server's proxy; here it goes there directly.
  auto callback = Callback(
      *app, BrowserRequest(CallbackTarget(Authorise(auth, "http://" + dex.address())), jar), jar);
  ASSERT_EQ(callback.status, 303) << callback.body;
  EXPECT_EQ(jar[std::string(http::kAuthCookieName)], dex.last_id_token());
}

}  // namespace
}  // namespace vuvedu::oidc
