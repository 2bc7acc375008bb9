// The single sign-on flow against the fake identity provider, with the browser replaced by a
// launcher that fetches the authorisation URL itself, and the callback handler's refusals.
#include "cmd/vuvedu/commands/sso.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test/fakeoidc/provider.h"
#include "util/jwt/jwt.h"
#include "util/oidc/oauth2.h"

namespace vuvedu::commands::sso {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

http::RoundTripperPtr Transport(bool follow) {
  return std::make_shared<http::CurlTransport>(http::CurlOptions{.follow_redirects = follow});
}

// The provider's discovered setup, as Client::OIDCConfig hands it to the flow.
FlowOptions Options(fakeoidc::Provider& idp) {
  auto provider = oidc::Discover(context::Background(), *Transport(false), idp.issuer());
  EXPECT_TRUE(provider.has_value());
  FlowOptions options;
  // Port 0 keeps tests from colliding on a fixed port when several run at once.
  options.port = 0;
  options.launch_browser = true;
  options.provider = *provider;
  options.config.client_id = "vorn-cd-cli";
  options.config.scopes = {"openid", "offline_access"};
  options.config.endpoint = provider->endpoint;
  options.http_client = Transport(false);
  return options;
}

// A browser in a thread: `visit` gets the authorisation URL.
class Browser {
 public:
  explicit Browser(std::function<void(const std::string&)> visit) {
    // The fetch has to run on its own thread: RunFlow starts serving only after the launcher
    // returns, so fetching here would wait for a callback that nobody answers. One Browser serves
    // one launch, as assigning over a joinable thread terminates the program.
    SetBrowserLauncher([this, visit = std::move(visit)](const std::string& url) -> errors::Status {
      thread_ = std::thread(visit, url);
      return {};
    });
  }
  // The join is needed because visit writes to locals of the test, and because destroying a
  // joinable std::thread terminates the program.
  ~Browser() {
    SetBrowserLauncher(nullptr);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The error text is evaluated only when the check fails. A failed request then yields an empty
// response, so the browser thread runs on and the test reports the failure.
http::Response Get(const std::string& url, bool follow = true) {
  http::Request req{.method = "GET", .url = url};
  auto resp = Transport(follow)->RoundTrip(req);
  EXPECT_TRUE(resp.has_value()) << resp.error().message();
  return resp.value_or(http::Response{});
}

TEST(SSOFlow, CodeFlowWithPKCE) {
  struct Case {
    std::string name;
    fakeoidc::Behaviour behaviour;
    bool ok;
    std::string message;
  };
  // The last case passes the state check and the code exchange, and fails only because the
  // response has no ID token.
  const Case cases[] = {
      {"refresh token", {}, true, ""},
      {"no refresh token", {.refresh_token = false}, true, ""},
      {"no ID token", {.id_token = false}, false, "no id_token in token response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeoidc::Provider idp(c.behaviour);
    ASSERT_TRUE(idp.Start());
    int status = 0;
    std::string page;
    // The browser lives inside the lambda, so its thread is joined before the lambda's result is
    // used. Only then are status and page complete and free of a data race.
    auto flow = [&] {
      Browser browser([&](const std::string& url) {
        auto resp = Get(url);
        status = resp.status;
        page = resp.body;
      });
      return RunFlow(context::Background(), Options(idp), std::chrono::milliseconds(0));
    }();
    auto auth = idp.last_auth_request();
    EXPECT_EQ(auth["response_type"], "code");
    EXPECT_EQ(auth["code_challenge_method"], "S256");
    EXPECT_EQ(auth["access_type"], "offline");
    // An S256 challenge is a SHA-256 hash in unpadded base64url: 32 bytes are 256 bits, which at 6
    // bits a character take 43 characters.
    EXPECT_EQ(auth["code_challenge"].size(), 43u);
    EXPECT_THAT(auth["redirect_uri"], StartsWith("http://127.0.0.1:"));
    EXPECT_THAT(auth["redirect_uri"], testing::EndsWith("/auth/callback"));
    EXPECT_EQ(auth["state"].size(), 24u);
    if (c.ok) {
      ASSERT_TRUE(flow.has_value()) << flow.error().message;
      EXPECT_EQ(flow->id_token, idp.last_id_token());
      EXPECT_EQ(flow->refresh_token.empty(), !c.behaviour.refresh_token);
      EXPECT_EQ(status, 200);
      EXPECT_THAT(page, HasSubstr("Authentication successful!"));
    } else {
      ASSERT_FALSE(flow.has_value());
      EXPECT_EQ(flow.error().status, 1);
      EXPECT_EQ(flow.error().message, c.message);
      EXPECT_EQ(status, 400);
      // This message has no characters that HTML escaping changes, so the page equals it.
      EXPECT_EQ(page, c.message);
    }
  }
}

// The provider offers no "code": the implicit flow, whose result arrives in the URL fragment,
// which only the page's script sends back.
TEST(SSOFlow, ImplicitFlowForwardsTheFragment) {
  fakeoidc::Provider idp({.code_flow = false});
  ASSERT_TRUE(idp.Start());
  std::vector<http::Response> pages;
  auto flow = [&] {
    Browser browser([&](const std::string& url) {
      // Redirects are not followed here, because the test needs the Location header with its
      // fragment.
      auto redirect = Get(url, false);
      std::string location = http::HeaderGet(redirect.header, "Location");
      auto hash = location.find('#');
      ASSERT_NE(hash, std::string::npos) << location;
      // Requests the callback as a browser would, without the fragment, and gets the forwarder
      // page.
      pages.push_back(Get(location.substr(0, hash)));
      // Does the script's work: the text after '#' becomes the query, and this request settles the
      // login.
      pages.push_back(Get(location.substr(0, hash) + "?" + location.substr(hash + 1)));
      // Once the first outcome arrived the server is gone, or refuses.
      http::Request again{.method = "GET", .url = location.substr(0, hash) + "?x=1"};
      // The server may be down by now, which is recorded as status 0. If it still answers, this is
      // the handler's third request and is refused with 400, so the check for a status other than
      // 200 holds either way.
      auto third = Transport(false)->RoundTrip(again);
      pages.push_back(third.value_or(http::Response{.status = 0}));
    });
    return RunFlow(context::Background(), Options(idp), std::chrono::milliseconds(0));
  }();
  ASSERT_TRUE(flow.has_value()) << flow.error().message;
  EXPECT_EQ(idp.last_auth_request()["response_type"], "id_token");
  auto claims = jwt::ParseUnverified(flow->id_token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(jwt::StringField(*claims, "nonce"), idp.last_auth_request()["nonce"]);
  EXPECT_EQ(flow->refresh_token, "");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_THAT(pages[0].body, HasSubstr("window.location.hash.substring(1)"));
  EXPECT_THAT(pages[1].body, HasSubstr("Authentication successful!"));
  EXPECT_NE(pages[2].status, 200);
}

TEST(SSOFlow, CallbackHandlerRefusals) {
  fakeoidc::Provider idp({.id_token = false});
  ASSERT_TRUE(idp.Start());
  FlowOptions options = Options(idp);
  // The handlers below expect the nonce "N", so the first token matches and the second does not.
  const std::string nonce_token = idp.IssueIDToken("alice", std::chrono::hours(1), "N");
  const std::string other_nonce = idp.IssueIDToken("alice", std::chrono::hours(1), "X");
  struct Case {
    std::string name;
    std::vector<std::map<std::string, std::string>> requests;  // the last one is checked
    int status;
    std::optional<std::string> outcome;
  };
  const Case cases[] = {
      {"error parameter",
       {{{"error", "access_denied"}, {"error_description", "user said no"}}},
       400,
       "access_denied: user said no"},
      {"no form values", {{}}, 200, std::nullopt},
      {"wrong state", {{{"state", "T"}, {"code", "c"}}}, 400, "Unknown state nonce"},
      {"third request",
       {{}, {}, {{"state", "S"}}},
       400,
       "Unable to complete login flow: too many redirects"},
      {"no code", {{{"state", "S"}}}, 400, "no code in request: map[\"state\":[\"S\"]]"},
      {"nonce mismatch",
       {{{"state", "S"}, {"id_token", other_nonce}}},
       400,
       "the ID token's nonce does not match the login request"},
      {"unreadable ID token",
       {{{"state", "S"}, {"id_token", "x.y"}}},
       400,
       "failed to parse the ID token: token contains an invalid number of segments"},
      {"implicit success", {{{"state", "S"}, {"id_token", nonce_token}}}, 200, ""},
      {"code refused",
       {{{"state", "S"}, {"code", "bogus"}}},
       400,
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid code\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new handler, since the request count and the tokens carry over from one
    // request to the next.
    CallbackHandler handler(context::Background(), "S", "N", "verifier", options.config,
                            options.http_client);
    CallbackReply reply;
    // Earlier requests only prepare the handler: in "third request" two empty forms raise the
    // count to 2, so the last one is refused before its state is looked at.
    for (const auto& form : c.requests) reply = handler.Handle(form);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.outcome, c.outcome);
    // The outcomes of "no code" and "code refused" hold double quotes, so these cases show that
    // the body is escaped while the outcome stays plain.
    if (c.status == 400) {
      EXPECT_EQ(reply.body.find('"'), std::string::npos) << "not escaped";
    }
  }
}

}  // namespace
}  // namespace vuvedu::commands::sso
