/*
 * Checks how cluster records become client configurations, how tunables are read from the
 * environment, and how records are compared and stripped, all without contacting a cluster. The
 * in-cluster loader and the tunables are passed in as arguments, so a test decides whether the
 * process seems to run in a cluster. Environment variables are process-wide, so the tests that set
 * them unset them again before later checks could pick them up.
 */
#include "pkg/apis/application/v1alpha1/cluster.h"

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

const ClientTunables kDefaultTunables{};

// Supplies both an inline token and a token file, so a test can see which of them a record's own
// credentials displace.
errors::Result<ClusterRestConfig> FakeInCluster() {
  ClusterRestConfig c;
  c.host = "https://10.0.0.1:443";
  c.bearer_token = "service-account-token";
  c.bearer_token_file = "/token";
  c.tls.ca_file = "/ca.crt";
  return c;
}

errors::Result<ClusterRestConfig> NotInCluster() { return errors::Fail("not in a cluster"); }

TEST(Cluster, RawRestConfig) {
  Cluster in;
  in.server = std::string(kKubernetesInternalAPIServerAddr);
  // Set to show that the record's TLS settings don't reach an in-cluster configuration; the flag
  // is expected to be false below.
  in.config.tls_client_config.insecure = true;
  auto c = in.RawRestConfig(FakeInCluster, kDefaultTunables);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "https://10.0.0.1:443");
  EXPECT_EQ(c->bearer_token, "service-account-token");
  EXPECT_FALSE(c->tls.insecure);
  EXPECT_EQ(c->qps, 50);
  EXPECT_EQ(c->burst, 100);

  in.config.bearer_token = "mine";
  c = in.RawRestConfig(FakeInCluster, kDefaultTunables);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bearer_token, "mine");
  // The file has to go as well: the client prefers a token file to an inline token, so the service
  // account would otherwise win over "mine".
  EXPECT_EQ(c->bearer_token_file, "");

  auto failed = in.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unable to create K8s REST config: not in a cluster");

  // The upper-case value counts as true. Since the loader passed below fails, success means that
  // it was bypassed.
  setenv("VUVEDU_FAKE_IN_CLUSTER", "TRUE", 1);
  setenv("KUBECONFIG", "/tmp/kc", 1);
  c = in.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kubeconfig_path, "/tmp/kc");
  // "yes" does not count as true, so the failing loader is consulted again.
  setenv("VUVEDU_FAKE_IN_CLUSTER", "yes", 1);
  EXPECT_FALSE(in.RawRestConfig(NotInCluster, kDefaultTunables));
  unsetenv("VUVEDU_FAKE_IN_CLUSTER");
  unsetenv("KUBECONFIG");

  Cluster aws;
  aws.server = "https://eks";
  // The AWS exec plugin takes precedence over basic credentials, so this name must not survive.
  aws.config.username = "ignored";
  aws.config.aws_auth_config = AWSAuthConfig{.cluster_name = "prod", .profile = "ops"};
  aws.config.tls_client_config = {.server_name = "sni", .ca_data = codec::Bytes("CA")};
  c = aws.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec);
  EXPECT_EQ(c->exec->command, "vuvedu-k8s-auth");
  // No role was set, so the arguments hold no flag for one.
  EXPECT_EQ(c->exec->args,
            (std::vector<std::string>{"aws", "--cluster-name", "prod", "--profile", "ops"}));
  EXPECT_EQ(c->exec->interactive_mode, "Never");
  EXPECT_EQ(c->username, "");
  EXPECT_EQ(c->tls.ca_data, "CA");

  Cluster exec;
  exec.server = "https://k";
  // Positional initialisation follows the declaration order: command, arguments, environment, API
  // version, install hint.
  exec.config.exec_provider_config = ExecProviderConfig{"cmd", {"a"}, {{"K", "V"}}, "v1", "hint"};
  c = exec.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_TRUE(c && c->exec);
  EXPECT_EQ(c->exec->env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));

  Cluster proxied;
  proxied.server = "https://k";
  // Only the scheme is lower-cased; host and port stay as written.
  proxied.config.proxy_url = "SOCKS5://proxy:1080";
  c = proxied.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->proxy_url, "socks5://proxy:1080");
  proxied.config.proxy_url = "ftp://proxy";
  auto bad = proxied.RawRestConfig(NotInCluster, kDefaultTunables);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unable to create K8s REST config, can`t parse proxy url: failed to parse proxy url, "
            "unsupported scheme \"ftp\", must be http, https, or socks5");
}

TEST(Cluster, TunablesAndDefaults) {
  setenv("VUVEDU_K8S_CLIENT_QPS", "100", 1);
  // Calls ReadClientTunables because GetClientTunables keeps the values of its first use and would
  // miss later changes. Burst follows as twice the QPS: 100 gives 200.
  auto t = ReadClientTunables();
  EXPECT_EQ(t.qps, 100);
  EXPECT_EQ(t.burst, 200);
  // A negative rate is rejected and gives the default of 50.
  setenv("VUVEDU_K8S_CLIENT_QPS", "-1", 1);
  EXPECT_EQ(ReadClientTunables().qps, 50);
  setenv("VUVEDU_K8S_CLIENT_QPS", "3e38", 1);  // allowed; twice it is past any burst
  EXPECT_EQ(ReadClientTunables().burst, INT32_MAX);
  unsetenv("VUVEDU_K8S_CLIENT_QPS");

  ClusterRestConfig c;
  setenv("VUVEDU_K8SCLIENT_RETRY_MAX", "3", 1);
  ASSERT_TRUE(SetK8SConfigDefaults(c, kDefaultTunables));
  EXPECT_EQ(c.retry_max, 3);
  // Only the retry count was set, so the back-off takes its default of 100 ms.
  EXPECT_EQ(c.retry_base_backoff, std::chrono::milliseconds(100));
  EXPECT_EQ(c.max_idle_connections, 500);
  unsetenv("VUVEDU_K8SCLIENT_RETRY_MAX");
  // A client certificate without its key is refused.
  c.tls.cert_data = "cert";
  EXPECT_FALSE(SetK8SConfigDefaults(c, kDefaultTunables));
}

TEST(Cluster, EqualsAndSanitized) {
  Cluster a;
  a.server = "https://k";
  a.namespaces = {"a", "b"};
  a.config.password = "secret";
  a.config.tls_client_config = {.insecure = true, .server_name = "s", .ca_data = codec::Bytes("CA")};
  Cluster b = a;
  // The project takes no part in Equals, though it does in operator==.
  b.project = "other";
  EXPECT_TRUE(a.Equals(b));
  b.namespaces = {"b", "a"};
  EXPECT_FALSE(a.Equals(b));
  // Namespaces are compared as joined text, so {"a", "b"} and {"a,b"} both become "a,b" and count
  // as equal.
  b.namespaces = {"a,b"};
  EXPECT_TRUE(a.Equals(b));
  b = a;
  // An absent shard compares as -1, so it equals an explicit -1.
  b.shard = -1;
  EXPECT_TRUE(a.Equals(b));

  auto s = a.Sanitized();
  EXPECT_TRUE(s.config.tls_client_config.insecure);
  EXPECT_EQ(s.config.tls_client_config.server_name, "s");
  // The CA data is removed along with the password, while the insecure flag and server name stay.
  EXPECT_TRUE(s.config.tls_client_config.ca_data.empty());
  EXPECT_TRUE(s.config.password.empty());
  EXPECT_EQ(s.namespaces, a.namespaces);

  // Byte fields are base64 in JSON.
  EXPECT_EQ(codec::ToJSON(a.config.tls_client_config),
            R"({"insecure":true,"serverName":"s","caData":"Q0E="})");
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
