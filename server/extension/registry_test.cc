/*
 * Tests how services are keyed, how a destination picks a proxy, which backend URLs are refused
 * and how transport options are derived. The proxies are real but are sent no requests: the
 * registry tests compare shared pointers, so a proxy serves as a marker for the service it was
 * entered for.
 */
#include "server/extension/registry.h"

#include <gtest/gtest.h>

#include "pkg/apis/application/v1alpha1/destination.h"
#include "server/extension/config.h"
#include "server/extension/proxy.h"

namespace vuvedu::server::extension {
namespace {

using v1alpha1::ApplicationDestination;

// Needs a URL with scheme and host, as NewProxy refuses others; the proxy has no configured
// headers and takes the default settings.
Proxy MakeProxy(const std::string& url) {
  auto proxy = NewProxy(url, {}, {});
  EXPECT_TRUE(proxy) << proxy.error().message();
  return *proxy;
}

TEST(AppendProxy, KeysByTheClusterFieldsTheServiceNames) {
  const Proxy p = MakeProxy("http://a");
  struct Case {
    std::string name;
    std::optional<ClusterConfig> cluster;
    bool single;
    // Expected keys in map order: fields compare in declaration order, so an empty cluster name
    // sorts before "a" and the server-only key comes first.
    std::vector<ProxyKey> keys;
  } cases[] = {
      {"single service without cluster", std::nullopt, true, {{"m", "", ""}}},
      {"single service naming a cluster",
       ClusterConfig{.server = "https://s", .name = "a"},
       true,
       {{"m", "", ""}}},
      {"by name", ClusterConfig{.name = "a"}, false, {{"m", "a", ""}}},
      {"by server", ClusterConfig{.server = "https://s"}, false, {{"m", "", "https://s"}}},
      {"by both",
       ClusterConfig{.server = "https://s", .name = "a"},
       false,
       {{"m", "", "https://s"}, {"m", "a", ""}, {"m", "a", "https://s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRegistry registry;
    ASSERT_TRUE(AppendProxy(registry, "m", c.cluster ? &*c.cluster : nullptr, p, c.single));
    std::vector<ProxyKey> keys;
    for (const auto& [key, proxy] : registry) {
      keys.push_back(key);
      // Shared pointers compare by the object they hold, so all keys of a service must lead to the
      // one proxy.
      EXPECT_EQ(proxy, p);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(AppendProxy, RefusesASecondServiceForTheSameCluster) {
  ProxyRegistry registry;
  const ClusterConfig s{.server = "https://s"};
  ASSERT_TRUE(AppendProxy(registry, "m", &s, MakeProxy("http://a"), false));
  // The second proxy is a different one: a clash depends on the key alone.
  auto again = AppendProxy(registry, "m", &s, MakeProxy("http://b"), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            R"(duplicated proxy configuration found for extension key {"m" "" "https://s"})");
}

TEST(FindProxy, ChoosesByTheApplicationsDestination) {
  const Proxy single = MakeProxy("http://single");
  const Proxy by_name = MakeProxy("http://by-name");
  const Proxy by_server = MakeProxy("http://by-server");
  const Proxy by_both = MakeProxy("http://by-both");

  ProxyRegistry one;
  const ClusterConfig elsewhere{.name = "elsewhere"};
  // The service names a cluster, yet single_service enters it under the empty key, so the
  // destinations tried below need not match "elsewhere".
  ASSERT_TRUE(AppendProxy(one, "m", &elsewhere, single, true));

  // Holds one key with only the name and one with only the server, but none with both, so a
  // destination naming both finds nothing here.
  ProxyRegistry two;
  const ClusterConfig a{.name = "A"};
  const ClusterConfig s{.server = "https://S"};
  ASSERT_TRUE(AppendProxy(two, "m", &a, by_name, false));
  ASSERT_TRUE(AppendProxy(two, "m", &s, by_server, false));

  // The service with both fields gets three keys, so it is found by name, by server or by the
  // pair; the service for B adds a fourth.
  ProxyRegistry three;
  const ClusterConfig both{.server = "https://S", .name = "A"};
  const ClusterConfig b{.name = "B"};
  ASSERT_TRUE(AppendProxy(three, "m", &both, by_both, false));
  ASSERT_TRUE(AppendProxy(three, "m", &b, by_name, false));

  struct Case {
    std::string name;
    const ProxyRegistry* registry;
    ApplicationDestination dest;
    Proxy want;  // null: none found
  } cases[] = {
      {"one service serves any destination", &one, {.server = "https://x"}, single},
      {"one service, destination by name", &one, {.name = "other"}, single},
      {"by server only", &two, {.server = "https://S"}, by_server},
      {"by name only", &two, {.name = "A"}, by_name},
      {"name and server, no service names both",
       &two,
       {.server = "https://S", .name = "A"},
       nullptr},
      {"name and server, a service names both",
       &three,
       {.server = "https://S", .name = "A"},
       by_both},
      {"that service by its server alone", &three, {.server = "https://S"}, by_both},
      {"unknown server", &two, {.server = "https://T"}, nullptr},
      {"no destination fields", &two, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindProxy(*c.registry, "m", c.dest);
    if (!c.want) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), R"(no proxy found for extension "m")");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST(NewProxy, RefusesURLsWithoutSchemeAndHost) {
  // The first has an unclosed bracket in its host and the last has neither scheme nor host. Only
  // the message prefix is compared, as the reason after it depends on how the URL fails.
  for (const std::string url : {"http://[bad", "metrics:8080", "/path"}) {
    SCOPED_TRACE(url);
    auto proxy = NewProxy(url, {}, {});
    ASSERT_FALSE(proxy);
    EXPECT_TRUE(proxy.error().message().starts_with("failed to parse proxy URL: "))
        << proxy.error().message();
  }
}

TEST(NewTransportOptions, FillsDefaultsAndBoundsTheHandshake) {
  auto plain = NewTransportOptions({}, false, std::chrono::seconds(7));
  // Without TLS the connect bound is the default dial time-out alone.
  EXPECT_EQ(plain.connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(plain.keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(plain.idle_connection_timeout, std::chrono::seconds(60));
  EXPECT_EQ(plain.max_idle_connections, 30);
  EXPECT_EQ(plain.expect_continue_timeout, std::chrono::seconds(1));
  EXPECT_EQ(plain.idle_timeout, std::chrono::seconds(7));
  // Three layers are checked: the function must be set, its call must succeed, and the optional
  // inside must be empty, which means a direct connection.
  ASSERT_TRUE(plain.proxy_func);
  auto direct = plain.proxy_func(http::Request{});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->has_value());

  ProxyConfig config;
  config.connection_timeout.value = std::chrono::milliseconds(300);
  auto tls = NewTransportOptions(config, true, std::chrono::seconds(7));
  // 300 ms to dial plus 10000 ms for the handshake.
  EXPECT_EQ(tls.connect_timeout, std::chrono::milliseconds(10300));
}

}  // namespace
}  // namespace vuvedu::server::extension
