/*
 * Checks the parts that need no provider: PKCE pairs, authorisation URLs, and the readers of a
 * discovery document. No HTTP client is involved, so Discover and the token requests are not
 * exercised here.
 */
#include "util/oidc/oauth2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vuvedu::oidc {
namespace {

using ::testing::ElementsAre;

// Takes what follows the first "?". A repeated name keeps only its last value, so a duplicate
// cannot be seen through this map.
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : http::ParseQuery(url.substr(url.find('?') + 1))) out[k] = v;
  return out;
}

TEST(OAuth2, PKCEChallengeIsTheVerifiersDigest) {
  // The verifier and challenge example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A fresh pair is random, so only its length and the link between its halves can be checked; the
  // fixed example above pins the digest and encoding.
  auto pkce = NewPKCE();
  ASSERT_TRUE(pkce.has_value());
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(pkce->challenge, CodeChallenge(pkce->verifier));
}

TEST(OAuth2, AuthorisationURLs) {
  OAuth2Config config{.client_id = "vorn-cd",
                      .endpoint = {.auth_url = "https://idp.example.com/auth?tenant=a"},
                      .redirect_url = "https://cd.example.com/auth/callback",
                      .scopes = {"openid", "groups"}};
  std::string url = AuthCodeURL(config, "st", {{"domain_hint", "example.com"}});
  // Covers both the "&" after an existing query and the sorting, since client_id comes first by
  // name.
  EXPECT_TRUE(url.starts_with("https://idp.example.com/auth?tenant=a&client_id=vorn-cd&"));
  auto q = Query(url);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "openid groups");
  EXPECT_EQ(q["state"], "st");
  EXPECT_EQ(q["redirect_uri"], "https://cd.example.com/auth/callback");
  EXPECT_EQ(q["domain_hint"], "example.com");

  // The implicit flow replaces the response type rather than sending two.
  std::string implicit = ImplicitFlowURL(config, "st", {}, "n0nce");
  EXPECT_EQ(Query(implicit)["response_type"], "id_token");
  EXPECT_EQ(Query(implicit)["nonce"], "n0nce");
  // Searches the raw text because Query would hide a second response_type.
  EXPECT_EQ(implicit.find("response_type=code"), std::string::npos);
  auto drawn = ImplicitFlowURL(config, "st", {});
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(Query(*drawn)["nonce"].size(), 24u);
}

TEST(OAuth2, DiscoveryDocumentReaders) {
  EXPECT_THAT(GetScopesOrDefault({}), ElementsAre("openid", "profile", "email", "groups"));
  EXPECT_THAT(GetScopesOrDefault({"openid"}), ElementsAre("openid"));
  EXPECT_TRUE(OfflineAccess({}));
  EXPECT_TRUE(OfflineAccess({"openid", "offline_access"}));
  EXPECT_FALSE(OfflineAccess({"openid"}));
  EXPECT_EQ(InferGrantType({.response_types_supported = {"id_token", "code"}}),
            "authorization_code");
  EXPECT_EQ(InferGrantType({.response_types_supported = {"id_token"}}), "implicit");
  EXPECT_EQ(InferGrantType({}), "implicit");

  DiscoveredProvider p;
  // response_types_supported is left out at first, and parsing must still succeed.
  p.document = {{"issuer", "https://idp"},
                {"grant_types_supported", {"refresh_token"}},
                {"scopes_supported", {"openid"}}};
  auto config = ParseConfig(p);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->issuer, "https://idp");
  EXPECT_THAT(config->grant_types_supported, ElementsAre("refresh_token"));
  // A bare text in place of a list must fail, even though its value is a known response type.
  p.document["response_types_supported"] = "code";
  EXPECT_FALSE(ParseConfig(p).has_value());
}

}  // namespace
}  // namespace vuvedu::oidc
