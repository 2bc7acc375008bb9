/*
 * Runs the Azure credentials against loopback HTTP servers that play the registry, with a fake
 * token provider in place of the workload identity. The cases cover a full exchange with caching,
 * a challenge that points at another host, and malformed or missing challenges. The token cache is
 * shared by the whole process and keyed by host and port, and only the first test gets as far as
 * obtaining a token to store.
 */
#include "util/helm/creds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>

#include "test/env/log_capture.h"
#include "test/loopback/server.h"
#include "util/base64/base64.h"

namespace vuvedu::helm {
namespace {

// Hands out a fixed token and records how often it was asked and for which scope, so tests can
// check both the request and its absence.
struct FakeProvider final : workloadidentity::TokenProvider {
  std::atomic<int> calls{0};
  std::string scope;
  errors::Result<workloadidentity::Token> GetToken(std::string_view s) override {
    ++calls;
    scope = s;
    return workloadidentity::Token{"azure-token",
                                   std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
};

// Builds a token with the three dot-separated parts of a JWT and a dummy signature. That is enough
// because the expiry is read without checking the signature.
std::string Jwt(std::int64_t exp) {
  return base64::EncodeRawURL(R"({"alg":"none"})") + "." +
         base64::EncodeRawURL("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
}

// A registry that challenges with `realm` and exchanges tokens at /oauth2/exchange.
struct FakeRegistry {
  std::string realm;  // "%s" is replaced by the registry's own address
  std::atomic<int> exchanges{0};
  std::string body;
  // One hour ahead, so that lifetime remains after the cache's margin and the token is stored.
  std::string refresh = Jwt(std::time(nullptr) + 3600);
  // The handler captures `this`, so a FakeRegistry must stay where it was built. The server is
  // declared last and therefore destroyed first, before the fields its handler uses.
  loopback::Server server{[this](const loopback::Request& req, loopback::Conn& conn) {
    if (req.target == "/v2/") {
      std::string r = realm;
      if (auto at = r.find("%s"); at != std::string::npos) r.replace(at, 2, server.address());
      conn.Write(loopback::Response(
          401, "text/plain", "",
          {"Www-Authenticate: Bearer realm=\"" + r + "\",service=\"svc.example.com\""}));
      return;
    }
    if (req.target.rfind("/oauth2/exchange", 0) == 0 && req.method == "POST") {
      ++exchanges;
      body = req.body;
      conn.Write(
          loopback::Response(200, "application/json", "{\"refresh_token\":\"" + refresh + "\"}"));
      return;
    }
    conn.Write(loopback::Response(404, "text/plain", ""));
  }};
};

TEST(AzureCredsTest, ExchangesAndCachesTheRegistryToken) {
  FakeRegistry registry{.realm = "http://%s/oauth2/token"};
  ASSERT_TRUE(registry.server.Start().has_value());
  auto provider = std::make_shared<FakeProvider>();
  auto base = NewAzureWorkloadIdentityCreds(registry.server.address() + "/charts", "", "", "",
                                            false, provider);
  // The factory offers no way to choose the scheme, and the loopback server speaks plain HTTP.
  // Casting const away is allowed here because the factory creates the object as non-const.
  auto creds = std::const_pointer_cast<Creds>(base);
  static_cast<AzureWorkloadIdentityCreds&>(*creds).scheme = "http";
  EXPECT_EQ(creds->GetUsername(), "00000000-0000-0000-0000-000000000000");

  testenv::LogCapture logs;
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  auto first = creds->GetPassword();
  auto second = creds->GetPassword();
  // Standard output is restored before the first ASSERT: a failing ASSERT returns at once, which
  // would leave std::cout pointing at a destroyed buffer.
  std::cout.rdbuf(old);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, registry.refresh);
  EXPECT_EQ(second.value_or(""), registry.refresh);
  EXPECT_EQ(registry.exchanges, 1) << "the second answer comes from the cache";
  EXPECT_EQ(provider->scope, "https://management.azure.com/.default");
  EXPECT_EQ(registry.body,
            "access_token=azure-token&grant_type=access_token&service=svc.example.com");
  EXPECT_EQ(captured.str(), "") << "nothing on standard output";
}

TEST(AzureCredsTest, IdentityTokenGoesOnlyToTheRegistryHost) {
  // Same address but port 1, which differs from the server's own port; the host comparison
  // includes the port, so the realm is refused.
  FakeRegistry elsewhere{.realm = "http://127.0.0.1:1/oauth2/token"};
  ASSERT_TRUE(elsewhere.server.Start().has_value());
  auto provider = std::make_shared<FakeProvider>();
  auto creds = std::make_shared<AzureWorkloadIdentityCreds>();
  creds->repo_url = elsewhere.server.address();
  creds->token_provider = provider;
  creds->scheme = "http";
  auto token = creds->GetAccessToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_NE(token.error().message().find("failed to get Azure access token after challenge"),
            std::string::npos)
      << token.error().message();
  EXPECT_EQ(provider->calls, 0) << "no identity token is even fetched for another host";
}

TEST(AzureCredsTest, ChallengeErrors) {
  struct Case {
    std::string header;  // empty: 200 without a challenge
    std::string error;
  } cases[] = {
      {"", "did not issue a challenge"},
      {"Basic realm=\"x\"", "registry does not allow 'Bearer' authentication, got 'Basic'"},
      {"Bearer service=\"s\"", "realm parameter not found in challenge"},
      {"Bearer realm=\"http://h/x\"", "service parameter not found in challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The handler holds `c` by reference, which is sound because the server is destroyed at the
    // end of each iteration.
    loopback::Server server([&c](const loopback::Request&, loopback::Conn& conn) {
      if (c.header.empty()) {
        conn.Write(loopback::Response(200, "text/plain", ""));
      } else {
        conn.Write(loopback::Response(401, "text/plain", "", {"Www-Authenticate: " + c.header}));
      }
    });
    ASSERT_TRUE(server.Start().has_value());
    AzureWorkloadIdentityCreds creds;
    creds.repo_url = server.address() + "/x";
    creds.token_provider = std::make_shared<FakeProvider>();
    creds.scheme = "http";
    auto token = creds.GetAccessToken();
    ASSERT_FALSE(token.has_value());
    // Both parts are checked: the prefix added by GetAccessToken and, below, the cause from the
    // challenge parser.
    EXPECT_NE(token.error().message().find("failed to challenge Azure Container Registry: "),
              std::string::npos);
    EXPECT_NE(token.error().message().find(c.error), std::string::npos) << token.error().message();
  }
}

}  // namespace
}  // namespace vuvedu::helm
