/*
 * Tests the step that turns the settings' extension entries into an ExtensionConfigs value.
 * ValidateConfigs is given structs built by hand, one fault at a time, while
 * ParseAndValidateConfig is given YAML through WithConfig, which also exercises the two key forms,
 * secrets, durations and the prefixes put before an error. Failures are recognised by their
 * message text, so rewording a message in the code under test means changing the tables here too.
 */
#include "server/extension/config.h"

#include <gtest/gtest.h>

#include "util/settings/record.h"

namespace vuvedu::server::extension {
namespace {

// Leaving out the cluster gives nullopt, which is not the same as a ClusterConfig with both fields
// empty: a lone service passes with the first and is refused with the second.
ServiceConfig Service(std::string url, std::optional<ClusterConfig> cluster = std::nullopt,
                      std::vector<Header> headers = {}) {
  return ServiceConfig{
      .url = std::move(url), .cluster = std::move(cluster), .headers = std::move(headers)};
}

// The proxy settings stay at their defaults, so comparing a parsed extension with one built here
// also checks that parsing set none.
ExtensionConfig Extension(std::string name, std::vector<ServiceConfig> services) {
  return ExtensionConfig{.name = std::move(name), .backend = {.services = std::move(services)}};
}

// The whole message is compared, so a row also fails when a different rule fires before the
// expected one. The last row holds several faults: its first extension lacks both name and
// services and its second lacks services. The name error it expects shows that the name is checked
// before the services.
TEST(ValidateConfigs, RefusesTheFirstFault) {
  // One cluster has just a name and the other just a server, since either field alone is enough to
  // identify a cluster.
  const ClusterConfig a{.name = "a"};
  const ClusterConfig s{.server = "https://s"};
  struct Case {
    std::string name;
    std::vector<ExtensionConfig> extensions;
    std::string error;  // "" when valid
  } cases[] = {
      {"one service without cluster", {Extension("metrics", {Service("http://m")})}, ""},
      {"two services with clusters",
       {Extension("m_2-x", {Service("http://m", a), Service("http://n", s)})},
       ""},
      {"empty name", {Extension("", {Service("http://m")})}, "extensions.name must be configured"},
      {"name with a dot",
       {Extension("a.b", {Service("http://m")})},
       "invalid extensions.name: only alphanumeric characters, hyphens, and underscores are "
       "allowed"},
      {"name with a slash",
       {Extension("a/b", {Service("http://m")})},
       "invalid extensions.name: only alphanumeric characters, hyphens, and underscores are "
       "allowed"},
      {"duplicate",
       {Extension("m", {Service("http://m")}), Extension("m", {Service("http://n")})},
       R"(duplicated extension found in the configs for "m")"},
      {"no services", {Extension("m", {})}, "no backend service configured for extension m"},
      {"no url",
       {Extension("m", {Service("")})},
       "extensions.backend.services.url must be configured"},
      {"second service without cluster",
       {Extension("m", {Service("http://m", a), Service("http://n")})},
       "extensions.backend.services.cluster must be configured when defining more than one "
       "service per extension"},
      {"empty cluster",
       {Extension("m", {Service("http://m", ClusterConfig{})})},
       "cluster.name or cluster.server must be defined when cluster is provided in the "
       "configuration"},
      {"header without name",
       {Extension("m", {Service("http://m", std::nullopt, {{"", "v"}})})},
       "header.name must be defined when providing service headers in the configuration"},
      {"header without value",
       {Extension("m", {Service("http://m", std::nullopt, {{"X", ""}})})},
       "header.value must be defined when providing service headers in the configuration"},
      {"the first fault wins",
       {Extension("", {}), Extension("m", {})},
       "extensions.name must be configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateConfigs(ExtensionConfigs{.extensions = c.extensions});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // ASSERT is needed here because a successful result has no error to read on the next line.
      // It leaves the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// The key "" holds the main document with its extensions list. A non-empty key is itself the
// extension's name, and its document is that extension's backend alone.
settings::VuveDUSettings WithConfig(std::map<std::string, std::string> config,
                                    std::map<std::string, std::string> secrets = {}) {
  ::vuvedu::settings::VuveDUSettings s;
  s.extension_config = std::move(config);
  s.secrets = std::move(secrets);
  return s;
}

// A header value of the form $key is replaced by the secret of that key: $metrics.token becomes
// "Bearer s3cret". There is no secret called "missing", so $missing is kept as written and raises
// no error.
TEST(ParseAndValidateConfig, ReadsBothKeyFormsWithSecretsAndDurations) {
  auto parsed =
      ParseAndValidateConfig(WithConfig({{"", R"(
extensions:
- name: metrics
  backend:
    proxyconfig:
      connectionTimeout: 500ms
      keepAlive: 1m30s
      maxIdleConnections: 5
    services:
    - url: https://metrics:8443/ignored/path
      cluster:
        name: prod
      headers:
      - name: Authorization
        value: '$metrics.token'
      - name: X-Unknown
        value: $missing
    - url: http://metrics-dev
      cluster:
        server: https://dev.example.com
)"},
                                         {"logs", "services:\n- url: http://logs:8080\n"}},
                                        {{"metrics.token", "Bearer s3cret"}}));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Guards the indexing below: with fewer than two extensions the element accesses would run past
  // the end.
  ASSERT_EQ(parsed->extensions.size(), 2u);
  // The main key sorts first.
  const ExtensionConfig& metrics = parsed->extensions[0];
  EXPECT_EQ(metrics.name, "metrics");
  EXPECT_EQ(metrics.backend.proxy_config.connection_timeout.value, std::chrono::milliseconds(500));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(metrics.backend.proxy_config.keep_alive.value, std::chrono::seconds(90));
  // The document sets no idle timeout, and parsing leaves it at zero. The default is filled in by
  // ApplyProxyConfigDefaults, checked further down.
  EXPECT_EQ(metrics.backend.proxy_config.idle_connection_timeout.value.count(), 0);
  EXPECT_EQ(metrics.backend.proxy_config.max_idle_connections, 5);
  ASSERT_EQ(metrics.backend.services.size(), 2u);
  EXPECT_EQ(metrics.backend.services[0].url, "https://metrics:8443/ignored/path");
  EXPECT_EQ(metrics.backend.services[0].cluster, (ClusterConfig{.name = "prod"}));
  EXPECT_EQ(metrics.backend.services[0].headers,
            (std::vector<Header>{{"Authorization", "Bearer s3cret"}, {"X-Unknown", "$missing"}}));
  EXPECT_EQ(metrics.backend.services[1].cluster,
            (ClusterConfig{.server = "https://dev.example.com"}));
  EXPECT_EQ(parsed->extensions[1], Extension("logs", {Service("http://logs:8080")}));

  // Defaults replace what is unset and keep what is configured: the idle timeout goes from 0 to 60
  // s, while the connection timeout stays at 500 ms.
  const ProxyConfig defaults = ApplyProxyConfigDefaults(metrics.backend.proxy_config);
  EXPECT_EQ(defaults.connection_timeout.value, std::chrono::milliseconds(500));
  EXPECT_EQ(defaults.idle_connection_timeout.value, std::chrono::seconds(60));
  EXPECT_EQ(ApplyProxyConfigDefaults({}).keep_alive.value, std::chrono::seconds(15));
  EXPECT_EQ(ApplyProxyConfigDefaults({}).max_idle_connections, 30);
}

// The start of the message is compared, which leaves the detail after it, such as the YAML
// parser's own words, free to vary. Both the number 2 and the string '15' are refused as
// durations, since neither carries a unit. The last two rows show that names given as keys are
// joined with those from the main list before validation, so they meet the same duplicate and
// character rules.
TEST(ParseAndValidateConfig, RefusesBadDocuments) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    std::string error_prefix;
  } cases[] = {
      {"nothing configured", {}, "no extensions configurations found"},
      {"not YAML", {{"", "extensions: [\n"}}, "invalid extension config: yaml: "},
      {"a bare number for a duration",
       {{"m", "proxyconfig:\n  connectionTimeout: 2\nservices:\n- url: http://m\n"}},
       "invalid parsed backend extension config for extension m: "},
      {"a duration without unit",
       {{"m", "proxyconfig:\n  keepAlive: '15'\nservices:\n- url: http://m\n"}},
       "invalid parsed backend extension config for extension m: "},
      {"extensions not a list",
       {{"", "extensions: metrics\n"}},
       "invalid parsed extension config: "},
      {"the same name under both key forms",
       {{"", "extensions:\n- name: m\n  backend:\n    services:\n    - url: http://a\n"},
        {"m", "services:\n- url: http://b\n"}},
       R"(validation error: duplicated extension found in the configs for "m")"},
      {"a named key with an invalid name",
       {{"a.b", "services:\n- url: http://b\n"}},
       "validation error: invalid extensions.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAndValidateConfig(WithConfig(c.config));
    // Stops the test on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with(c.error_prefix)) << parsed.error().message();
  }
}

// Both values sit beside services instead of under proxyconfig. There connectionTimeout: 2 would
// be refused, as the table above shows; here it is not even read, and the well-formed 9s has no
// effect either.
TEST(ParseAndValidateConfig, ProxySettingsOutsideTheirKeyAreIgnored) {
  auto parsed = ParseAndValidateConfig(
      WithConfig({{"m", "connectionTimeout: 2\nkeepAlive: 9s\nservices:\n- url: http://m\n"}}));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->extensions[0].backend.proxy_config, ProxyConfig{});
}

}  // namespace
}  // namespace vuvedu::server::extension
