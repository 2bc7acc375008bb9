/*
 * Checks the single sign-on getters of VuveDUSettings on records filled by hand, with no settings
 * manager or API server behind them. The tests change one record step by step and ask again, so an
 * expectation rests on the fields set above it, and moving an assignment changes what the later
 * lines prove. Bad input gives an empty or default result with a log line, or an error, depending
 * on the function.
 */
#include <gtest/gtest.h>

#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(SSOTest, DexAndOIDC) {
  VuveDUSettings s;
  EXPECT_FALSE(s.IsSSOConfigured());
  EXPECT_EQ(s.IssuerURL(), "");
  EXPECT_TRUE(s.OAuth2AllowedAudiences().empty());

  s.dex_config = "connectors:\n- type: github\n";
  EXPECT_FALSE(s.IsDexConfigured());  // no URL
  // These two need only the Dex text: with the URL still empty, the issuer is the bare path.
  EXPECT_EQ(s.OAuth2ClientID(), "vorn-cd");
  EXPECT_EQ(s.IssuerURL(), "/api/dex");
  s.url = "https://cd.example.com";
  s.server_signature = "sig";
  EXPECT_TRUE(s.IsDexConfigured());
  EXPECT_EQ(s.OAuth2ClientSecret().size(), 40u);
  EXPECT_EQ(s.OAuth2ClientSecret(), s.DexOAuth2ClientSecret());
  EXPECT_EQ(s.OAuth2AllowedAudiences(), (std::vector<std::string>{"vorn-cd", "vorn-cd-cli"}));

  // The config below refers to this key as "$oidc.secret"; the blanks and newline around the value
  // are trimmed, giving "s3cret".
  s.secrets = {{"oidc.secret", " s3cret \n"}};
  // OIDC wins over the Dex text still in the record. The key in capitals shows that keys match
  // whatever their case.
  s.oidc_config_raw =
      "name: Okta\nissuer: https://idp\nclientID: app\ncliClientID: cli\n"
      "clientSecret: $oidc.secret\nrefreshTokenThreshold: 5m\nENABLEPKCEAUTHENTICATION: true\n"
      "azure:\n  useWorkloadIdentity: true\n";
  auto c = s.OIDCConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(s.IssuerURL(), "https://idp");
  EXPECT_EQ(s.OAuth2ClientSecret(), "s3cret");
  EXPECT_EQ(s.OAuth2AllowedAudiences(), (std::vector<std::string>{"app", "cli"}));
  EXPECT_EQ(s.RefreshTokenThreshold(), 5min);
  EXPECT_TRUE(s.OAuth2UsePKCE());
  EXPECT_TRUE(s.UseAzureWorkloadIdentity());
  // The repeated threshold key replaces the first, so 5 minutes becomes 0 when it does not parse.
  // An explicit audience list replaces the two client IDs.
  s.oidc_config_raw += "allowedAudiences: [a]\nrefreshTokenThreshold: five minutes\n";
  LogCapture logs;
  EXPECT_EQ(s.OAuth2AllowedAudiences(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.RefreshTokenThreshold(), 0ns);
  EXPECT_NE(logs.Text().find("Failed to parse 'oidc.config.refreshTokenThreshold' key"),
            std::string::npos);
  s.oidc_config_raw = "issuer: [";
  EXPECT_FALSE(s.OIDCConfig());
  EXPECT_NE(logs.Text().find("invalid oidc config"), std::string::npos);
  EXPECT_EQ(s.OAuth2ClientID(), "vorn-cd");  // Dex takes its place
}

TEST(SSOTest, URLs) {
  VuveDUSettings s;
  // The trailing slash must not double in the joined URL, while a path such as "/prefix" below is
  // kept.
  s.url = "https://cd.example.com/";
  EXPECT_EQ(*s.RedirectURL(), "https://cd.example.com/auth/callback");
  s.url = "https://cd.example.com/prefix";
  EXPECT_EQ(*s.RedirectURL(), "https://cd.example.com/prefix/auth/callback");
  EXPECT_EQ(*s.DexRedirectURL(), "https://cd.example.com/prefix/api/dex/callback");
  s.additional_urls = {"https://alt.example.com:8443"};
  EXPECT_EQ(*s.RedirectAdditionalURLs(),
            std::vector<std::string>{"https://alt.example.com:8443/auth/callback"});
  EXPECT_EQ(*s.VornURLForRequest("alt.example.com:8443", "/applications"),
            "https://alt.example.com:8443");
  // A host that matches no additional URL gets the main one.
  EXPECT_EQ(*s.VornURLForRequest("other", "/"), "https://cd.example.com/prefix");
  EXPECT_EQ(*s.RedirectURLForRequest("alt.example.com:8443", "/x"),
            "https://alt.example.com:8443/auth/callback");
  // An unparsable main URL fails the call even for a host that matches an additional URL.
  s.url = "://bad";
  EXPECT_FALSE(s.VornURLForRequest("alt.example.com:8443", "/"));

  // Empty is accepted; otherwise an http or https scheme, in either case, is required.
  for (auto [url, ok] : {std::pair{"", true},
                         {"https://a", true},
                         {"HTTP://a", true},
                         {"ftp://a", false},
                         {"cd.example.com", false}}) {
    EXPECT_EQ(ValidateExternalURL(url).has_value(), ok) << url;
  }
}

TEST(SSOTest, TLSAndKeys) {
  VuveDUSettings s;
  EXPECT_FALSE(s.OIDCTLSConfig());
  // A root CA that is not PEM is logged and left out, but the rest of the TLS configuration is
  // still returned.
  s.oidc_config_raw = "issuer: https://idp\nrootCA: not pem\n";
  s.oidc_tls_insecure_skip_verify = true;
  LogCapture logs;
  auto tls = s.OIDCTLSConfig();
  ASSERT_TRUE(tls);
  EXPECT_FALSE(tls->roots);
  EXPECT_TRUE(tls->insecure_skip_verify);
  EXPECT_NE(logs.Text().find("failed to append certificates from PEM"), std::string::npos);

  // Three bytes of signature still give a 32-byte key.
  s.server_signature = "abc";
  auto key = s.GetServerEncryptionKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}

}  // namespace
}  // namespace vuvedu::settings

namespace vuvedu::settings {
namespace {

TEST(SSOTest, UnmarshalDexConfig) {
  auto dex = UnmarshalDexConfig("connectors:\n- type: github\n  id: gh\nstaticClients: []\n");
  ASSERT_TRUE(dex) << dex.error().message();
  EXPECT_EQ(dex->size(), 2u);
  EXPECT_EQ(dex->at("connectors")[0]["id"], "gh");
  // Documents without content are an empty map, not an error.
  for (const char* empty : {"", "null", "# only a comment\n"}) {
    auto none = UnmarshalDexConfig(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(UnmarshalDexConfig("- a\n").error().message(), "dex config must be a map, not array");
  EXPECT_EQ(UnmarshalDexConfig("text").error().message(), "dex config must be a map, not string");
  EXPECT_FALSE(UnmarshalDexConfig("connectors: [unclosed"));
}

}  // namespace
}  // namespace vuvedu::settings
