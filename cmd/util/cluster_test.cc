/*
 * Exercises how a cluster record is assembled from a client config and how the public endpoint is
 * read from the cluster-info config map. The NewCluster test works on a real CA file in a
 * temporary directory, while the endpoint test talks to a fake Kubernetes server whose config map
 * it swaps between calls. Order matters in both: the config gains its key only after the first
 * call, and the missing-map check runs before anything is stored.
 */
#include "cmd/util/cluster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/kube/dynamic.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"

namespace vuvedu::cmd::util {
namespace {

TEST(ClusterOptionsTest, InClusterEndpoint) {
  // A true in_cluster decides on its own, even with an empty endpoint. Otherwise the endpoint must
  // equal "internal" exactly, so "Internal" with a capital gives false.
  struct Case {
    bool in_cluster;
    std::string endpoint;
    bool want;
  } cases[] = {{true, "", true},
               {false, "internal", true},
               {false, "Internal", false},
               {false, "kube-public", false},
               {false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ClusterOptions o{.in_cluster = c.in_cluster, .cluster_endpoint = c.endpoint};
    EXPECT_EQ(o.InClusterEndpoint(), c.want);
  }
}

TEST(NewClusterTest, CredentialsAndFiles) {
  // mkdtemp replaces the six X characters in place, so this string must be writable and afterwards
  // holds the real directory name.
  std::string tmpl = ::testing::TempDir() + "/new-cluster-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string ca = tmpl + "/ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before NewCluster reads it.
  std::ofstream(ca) << "CA FROM FILE";
  kube::RestConfig config;
  config.host = "https://h:6443";
  config.bearer_token = "kubeconfig-token";
  // Only the path is set and ca_data stays empty, so the later check on ca_data proves that the
  // file's contents were loaded.
  config.tls.ca_file = ca;
  config.tls.cert_data = "CERT";
  config.proxy_url = "http://proxy:3128";
  config.disable_compression = true;
  auto only_cert = NewCluster("n", {"a"}, true, config, "tok", std::nullopt, std::nullopt,
                              std::nullopt, std::map<std::string, std::string>{{"k", "v"}});
  EXPECT_EQ(only_cert.server, "https://h:6443");
  EXPECT_EQ(only_cert.config.tls_client_config.ca_data, "CA FROM FILE");
  EXPECT_EQ(only_cert.config.bearer_token, "tok");  // a certificate without key keeps the token
  EXPECT_EQ(only_cert.config.proxy_url, "http://proxy:3128");
  EXPECT_TRUE(only_cert.config.disable_compression);
  EXPECT_EQ(only_cert.annotations.at("k"), "v");
  // The same config now has both certificate and key, and that pair displaces the token: "tok" is
  // passed again but an empty token is expected.
  config.tls.key_data = "KEY";
  auto with_key = NewCluster("n", {}, false, config, "tok", std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
  EXPECT_EQ(with_key.config.bearer_token, "");
  EXPECT_EQ(with_key.config.tls_client_config.key_data, "KEY");
  std::filesystem::remove_all(tmpl);
}

TEST(KubePublicEndpointTest, ErrorsAndFirstCluster) {
  fakekube::Server server;
  auto client = server.Client();
  auto missing = GetKubePublicEndpoint(*client);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos);
  // Deletes the previous config map first, because its replacement has the same name and
  // namespace. On the first call there is nothing to delete, and the outcome is ignored.
  auto put = [&](nlohmann::json data) {
    server.api().ClearReactors();
    server.Client()
        ->Resource(kube::kConfigMaps)
        .Namespace("kube-public")
        .Delete(context::Background(), "cluster-info");
    server.api().Create({{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "cluster-info"}, {"namespace", "kube-public"}}},
                         {"data", data}});
  };
  // The error is a prefix, not the full message: the parse failure continues with the parser's own
  // detail after the colon.
  struct Case {
    nlohmann::json data;
    std::string error;
  } cases[] = {
      {{{"other", "x"}}, "cluster-info does not contain a public kubeconfig"},
      {{{"kubeconfig", "clusters: ["}}, "failed to parse cluster-info kubeconfig: "},
      {{{"kubeconfig", "apiVersion: v1\nkind: Config\n"}},
       "cluster-info kubeconfig does not have any clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    put(c.data);
    auto got = GetKubePublicEndpoint(*client);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  // Cluster z is listed before a, so getting z back shows that list position decides, not name
  // order. Its certificate data goes in as base64 and is expected back decoded.
  put({{"kubeconfig",
        "clusters:\n- name: z\n  cluster: {server: 'https://z', "
        "certificate-authority-data: " +
            base64::Encode("CA") + "}\n- name: a\n  cluster: {server: 'https://a'}\n"}});
  auto got = GetKubePublicEndpoint(*client);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "https://z");
  EXPECT_EQ(got->second, "CA");
}

}  // namespace
}  // namespace vuvedu::cmd::util
