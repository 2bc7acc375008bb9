/*
 * Checks the generated Dex configuration against settings built in memory, without starting Dex.
 * One test compares the complete YAML text byte for byte. The others parse the output back or look
 * at the error, covering which configured keys survive, which inputs are refused and how level
 * names are mapped. The shared settings helper supplies valid URLs and a secret, and single tests
 * spoil one field at a time.
 */
#include "util/dex/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/env/scoped_env.h"
#include "util/settings/record.h"
#include "util/yaml/yaml.h"

namespace vuvedu::dex {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The secret has blanks and a newline around it and a dollar sign inside, so that one value
// exercises both trimming and escaping. The additional URL should show up as a second callback of
// the main client.
settings::VuveDUSettings Settings(std::string dex_config) {
  settings::VuveDUSettings s;
  s.url = "https://cd.example.com";
  s.additional_urls = {"https://cd.internal"};
  s.server_signature = "server-signature";
  s.dex_config = std::move(dex_config);
  s.secrets = {{"dex.github.clientSecret", "  gh$ecret\n"}};
  return s;
}

// Parses the YAML back so that tests can look at single keys. A failure is recorded by
// EXPECT_TRUE, and the null JSON returned then lets the test go on instead of reading a missing
// value.
json Generate(const std::string& dex_config, bool disable_tls = false) {
  auto yaml = GenerateDexConfigYAML(Settings(dex_config), disable_tls);
  EXPECT_TRUE(yaml.has_value()) << yaml.error().message();
  auto parsed = yaml::ParseYAML(yaml ? *yaml : "");
  return parsed ? *parsed : json();
}

TEST(DexConfig, TheWholeTextIsStable) {
  // "warning" is the server's spelling and has to appear as WARN in the logger section.
  testenv::ScopedEnv level("VUVEDU_LOG_LEVEL", "warning");
  testenv::ScopedEnv format("VUVEDU_LOG_FORMAT", "json");
  const std::string config = R"(connectors:
- type: github
  id: github
  name: GitHub
  config:
    clientID: abc
    clientSecret: $dex.github.clientSecret
- type: ldap
  id: ldap
  name: LDAP
)";
  // Both texts come from separately built settings, so equal bytes mean that the output depends on
  // the values alone.
  auto first = GenerateDexConfigYAML(Settings(config), false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = GenerateDexConfigYAML(Settings(config), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // The client secret is taken from the settings and not written out, and an empty Dex text will
  // do because it does not depend on that text.
  const std::string secret = Settings("").DexOAuth2ClientSecret();
  // Keys come out sorted at each level, whatever their order in the input. The github connector
  // gains redirectURI and its secret is trimmed and escaped, while the ldap one stays without a
  // config.
  EXPECT_EQ(*first, R"(connectors:
- config:
    clientID: abc
    clientSecret: gh$$ecret
    redirectURI: https://cd.example.com/api/dex/callback
  id: github
  name: GitHub
  type: github
- id: ldap
  name: LDAP
  type: ldap
grpc:
  addr: 0.0.0.0:5557
issuer: https://cd.example.com/api/dex
logger:
  format: json
  level: WARN
oauth2:
  skipApprovalScreen: true
staticClients:
- id: vorn-cd
  name: Vorn CD
  redirectURIs:
  - https://cd.example.com/auth/callback
  - https://cd.internal/auth/callback
  secret: )" + secret + R"(
- id: vorn-cd-cli
  name: Vorn CD CLI
  public: true
  redirectURIs:
  - http://localhost
  - http://localhost:8085/auth/callback
- id: vorn-cd-pkce
  name: Vorn CD PKCE
  public: true
  redirectURIs:
  - http://localhost:4000/auth/callback
storage:
  type: memory
telemetry:
  http: 0.0.0.0:5558
web:
  https: 0.0.0.0:5556
  tlsCert: /tmp/tls.crt
  tlsKey: /tmp/tls.key
)");
}

// The input sets each key that the generator touches, to tell the overwritten ones from those that
// are kept or merged.
TEST(DexConfig, KeysTheServerOwns) {
  json out = Generate(R"(connectors: []
issuer: https://elsewhere
storage: {type: sqlite3}
web: {http: 0.0.0.0:1}
grpc: {addr: x}
telemetry: {http: y}
logger: {level: debug}
oauth2: {skipApprovalScreen: false}
staticClients:
- id: mine
enablePasswordDB: true
)",
                      true);
  EXPECT_EQ(out["issuer"], "https://cd.example.com/api/dex");
  EXPECT_EQ(out["storage"], json({{"type", "memory"}}));
  EXPECT_EQ(out["web"], json({{"http", "0.0.0.0:5556"}}));
  EXPECT_EQ(out["grpc"]["addr"], "0.0.0.0:5557");
  EXPECT_EQ(out["telemetry"]["http"], "0.0.0.0:5558");
  EXPECT_EQ(out["logger"]["level"], "debug");  // a configured level stays
  // An explicit false is the user's choice and must survive.
  EXPECT_EQ(out["oauth2"]["skipApprovalScreen"], false);
  EXPECT_EQ(out["enablePasswordDB"], true);
  // Three built-in clients and the configured one, which comes last.
  ASSERT_EQ(out["staticClients"].size(), 4u);
  EXPECT_EQ(out["staticClients"][0]["id"], "vorn-cd");
  EXPECT_EQ(out["staticClients"][3]["id"], "mine");
  // Here the value is a quoted string and not a boolean, so the default true takes its place.
  EXPECT_EQ(Generate("connectors: []\noauth2: {skipApprovalScreen: 'false'}\nstaticClients: x\n")
                ["oauth2"]["skipApprovalScreen"],
            true);
  // A staticClients value that is not a list is ignored, which leaves the built-in three.
  EXPECT_EQ(Generate("connectors: []\nstaticClients: x\n")["staticClients"].size(), 3u);
}

TEST(DexConfig, RefusalsAndNothingToConfigure) {
  // Each entry fails a different check: no connectors, connectors not a list, an entry that is not
  // a map, no type, no config where a callback is needed, and a config that is not a map.
  for (const std::string bad :
       {"issuer: x", "connectors: {}", "connectors: [x]", "connectors: [{id: a}]",
        "connectors: [{type: github}]", "connectors: [{type: oidc, config: x}]"}) {
    SCOPED_TRACE(bad);
    auto r = GenerateDexConfigYAML(Settings(bad), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed Dex configuration found");
  }
  // ldap gets no callback, so its missing config is no error.
  EXPECT_TRUE(GenerateDexConfigYAML(Settings("connectors: [{type: ldap}]"), false).has_value());
  auto none = GenerateDexConfigYAML(Settings(""), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  auto no_url = Settings("connectors: []");
  // Without a server URL Dex counts as not configured, even though the connectors are valid.
  no_url.url.clear();
  EXPECT_EQ(*GenerateDexConfigYAML(no_url, false), "");
  auto bad_url = Settings("connectors: []");
  // The blank in the host makes this URL invalid. The main URL is still good, so the error has to
  // come from the additional ones.
  bad_url.additional_urls = {"http://a b/"};
  auto r = GenerateDexConfigYAML(bad_url, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to infer additional redirect urls from config"));
}

// Mixed case shows that parsing ignores it; the empty and the unknown name come back unchanged.
TEST(DexConfig, LogLevelNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"panic", "ERROR"}, {"Fatal", "ERROR"},  {"error", "ERROR"},
      {"warn", "WARN"},   {"WARNING", "WARN"}, {"info", "INFO"},
      {"debug", "DEBUG"}, {"trace", "DEBUG"},  {"", ""},
      {"loud", "loud"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(DexLogLevel(in), out) << in;
}

}  // namespace
}  // namespace vuvedu::dex
