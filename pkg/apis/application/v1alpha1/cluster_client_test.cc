// Client configurations built from cluster records, used against a fake API server over TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/cluster.h"
#include "platform/kube/dynamic.h"
#include "test/fakekube/server.h"

namespace vuvedu::application::v1alpha1 {
namespace {

// Passing the built-in defaults (QPS 50, burst 100, no server-side time-out) keeps tunables set in
// the environment from changing the results.
const ClientTunables kTunables{};

// A fake cluster that accepts a bearer token, basic credentials or a client certificate.
fakekube::Server& Fake() {
  // The static is built on the first call and then shared by the tests in this process, including
  // what it remembers about the last request.
  static fakekube::Server server(
      {.tls = true, .token = "t0ken", .username = "admin", .password = "pa55"});
  return server;
}

// The identity the fake server saw for one list request made with `config`, or the error.
std::string IdentityOf(const errors::Result<ClusterRestConfig>& config) {
  // Each stage fails with its own prefix, so a case that expects "request error" also shows that
  // the configuration, its conversion and the client creation succeeded.
  if (!config) return "config error: " + config.error().message();
  auto rest = KubeRestConfig(*config);
  if (!rest) return "conversion error: " + rest.error().message();
  auto client = kube::DynamicClient::New(*rest);
  if (!client) return "client error: " + client.error().message();
  // The listed items don't matter; the call is there to make the server authenticate somebody.
  auto listed = (*client)->Resource(kube::kNamespaces).List(context::Background(), {});
  if (!listed) return "request error: " + listed.error().message();
  return Fake().LastIdentity();
}

// Given to records with an ordinary server URL. If the in-cluster path were taken by mistake, the
// failure would surface as a "config error" string.
errors::Result<ClusterRestConfig> NoCluster() { return errors::Fail("not in a cluster"); }

// Owns a uniquely named directory and deletes it with its contents at the end of the scope, so
// paths returned by Write must not outlive the object.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // local string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cluster-client-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = path + "/" + name;
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the path is handed back.
    std::ofstream(file) << text;
    return file;
  }
  std::string path;
};

TEST(ClusterClient, EachWayOfAuthenticatingReachesTheCluster) {
  auto& fake = Fake();
  Cluster base;
  base.server = fake.URL();
  // Trusting the fake's CA in the base record lets the cases that leave TLS alone run with
  // certificate verification on.
  base.config.tls_client_config.ca_data = codec::Bytes(fake.CAPem());

  struct Case {
    std::string name;
    std::function<void(Cluster&)> change;
    // A prefix of the expected outcome: "cert:" leaves the certificate's subject open, and
    // "request error" leaves the message open.
    std::string identity;
  };
  // The ExecCredential form that Kubernetes clients read from a plugin's standard output; the
  // token is taken from its status.
  nlohmann::json credential = {{"apiVersion", "client.authentication.k8s.io/v1"},
                               {"kind", "ExecCredential"},
                               {"status", {{"token", "t0ken"}}}};
  const Case cases[] = {
      {"bearer token", [](Cluster& c) { c.config.bearer_token = "t0ken"; }, "token"},
      {"basic", [](Cluster& c) { c.config.username = "admin", c.config.password = "pa55"; },
       "basic:admin"},
      {"client certificate",
       [&](Cluster& c) {
         c.config.tls_client_config.cert_data = codec::Bytes(fake.ClientCertPem());
         c.config.tls_client_config.key_data = codec::Bytes(fake.ClientKeyPem());
       },
       "cert:"},
      {"insecure without CA",
       [](Cluster& c) {
         // Replacing the whole struct also drops the base record's CA data, so the connection
         // depends on verification being off.
         c.config.tls_client_config = {.insecure = true};
         c.config.bearer_token = "t0ken";
       },
       "token"},
      {"server name checked against the certificate",
       [](Cluster& c) {
         // CA and token are still right here, which leaves the host name check as the thing that
         // fails.
         c.config.tls_client_config.server_name = "not-the-fake";
         c.config.bearer_token = "t0ken";
       },
       "request error"},
      {"exec plugin",
       [&](Cluster& c) {
         // The shell prints its CREDENTIAL variable, so the token arrives only if the command,
         // arguments and environment all reach the process. The '%s' format prints the JSON
         // verbatim.
         c.config.exec_provider_config =
             ExecProviderConfig{.command = "sh",
                                .args = {"-c", "printf '%s' \"$CREDENTIAL\""},
                                .env = {{"CREDENTIAL", credential.dump()}},
                                .api_version = "client.authentication.k8s.io/v1"};
       },
       "token"},
      {"wrong token", [](Cluster& c) { c.config.bearer_token = "other"; }, "request error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Working on a copy keeps one case's credentials out of the next.
    Cluster cluster = base;
    c.change(cluster);
    // The streamed call runs only when the check fails, and it then makes a second request to show
    // the full text.
    EXPECT_TRUE(IdentityOf(cluster.RawRestConfig(NoCluster, kTunables)).starts_with(c.identity))
        << IdentityOf(cluster.RawRestConfig(NoCluster, kTunables));
  }
}

TEST(ClusterClient, InClusterAndFakeInCluster) {
  auto& fake = Fake();
  TempDir dir;
  std::string token_file = dir.Write("token", "t0ken");
  std::string ca_file = dir.Write("ca.crt", fake.CAPem());
  auto in_cluster = [&]() -> errors::Result<ClusterRestConfig> {
    ClusterRestConfig c;
    c.host = fake.URL();
    // The wrong inline token sits beside a file with the right one, so the identity "token" shows
    // that the file wins.
    c.bearer_token = "stale";
    c.bearer_token_file = token_file;
    c.tls.ca_file = ca_file;
    return c;
  };
  Cluster local;
  // This exact address selects the in-cluster loader; the host then comes from the loader, which
  // points at the fake.
  local.server = std::string(kKubernetesInternalAPIServerAddr);
  EXPECT_EQ(IdentityOf(local.RawRestConfig(in_cluster, kTunables)), "token");

  // The record's own credentials replace the service account's.
  local.config.username = "admin";
  local.config.password = "pa55";
  EXPECT_EQ(IdentityOf(local.RawRestConfig(in_cluster, kTunables)), "basic:admin");

  // Fake in-cluster: the kubeconfig names the server and the credentials.
  ClusterRestConfig from_file;
  // Nothing else is set, so server, CA and credentials have to come from the kubeconfig.
  from_file.kubeconfig_path = fake.KubeconfigPath();
  EXPECT_EQ(IdentityOf(from_file), "token");
  from_file.kubeconfig_path = dir.path + "/missing";
  // A missing file has to fail in the conversion itself, before a client exists.
  auto missing = KubeRestConfig(from_file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("unable to load kubeconfig " + dir.path))
      << missing.error().message();
}

// Nothing is contacted here; the test follows settings through both conversions, from record to
// ClusterRestConfig to the client's own configuration.
TEST(ClusterClient, CarriesProxyCompressionAndLimits) {
  Cluster cluster;
  cluster.server = "https://k";
  cluster.config.proxy_url = "http://proxy:3128";
  cluster.config.disable_compression = true;
  ClientTunables tunables;
  tunables.server_side_timeout = std::chrono::seconds(7);
  auto raw = cluster.RawRestConfig(NoCluster, tunables);
  ASSERT_TRUE(raw);
  auto rest = KubeRestConfig(*raw);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->host, "https://k");
  EXPECT_EQ(rest->proxy_url, "http://proxy:3128");
  EXPECT_TRUE(rest->disable_compression);
  EXPECT_EQ(rest->timeout, std::chrono::seconds(7));
  EXPECT_EQ(rest->qps, 50);
  EXPECT_EQ(rest->burst, 100);
  EXPECT_FALSE(rest->exec);
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
