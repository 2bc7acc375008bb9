// The small routines generators share: clusters, secret and config map references, flat sets
// and the connection settings of hosting-service clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "applicationset/utils/clusters.h"
#include "applicationset/utils/scm_http.h"
#include "applicationset/utils/secret_refs.h"
#include "applicationset/utils/string_maps.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/settings/cluster_informer.h"
#include "util/tls/tls.h"

namespace vuvedu::applicationset::utils {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Takes plain values and stores them base64-encoded, the form in which a secret object's `data`
// holds them and which SecretData decodes again.
json Secret(const std::string& name, const std::string& type,
            const std::map<std::string, std::string>& data) {
  json encoded = json::object();
  for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", name},
            {"namespace", "vorncd"},
            {"labels", {{"zuzure.redodire.re/secret-type", type}}}}},
          {"data", encoded}};
}

TEST(ListClusters, TheLocalClusterOnlyWhenNoSecretHasItsAddress) {
  fakekube::Server kube;
  // Each call starts a new informer on the same server, so the second run sees the secrets created
  // after the first.
  auto run = [&] {
    auto informer = settings::NewClusterInformer(kube.Client(), "vorncd");
    EXPECT_TRUE(informer);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // The init capture gives the thread its own copy of ctx; the informer is captured by reference
    // and must outlive the thread, which the join below ensures.
    std::thread runner([&, ctx = ctx] { (*informer)->Run(ctx); });
    EXPECT_TRUE(kube::WaitForCacheSync(ctx, {&(*informer)->Informer()}));
    auto clusters = ListClusters(**informer);
    // Cancel must come before join, since Run is stopped through ctx. The list is taken earlier,
    // while the informer is still running.
    cancel();
    runner.join();
    // EXPECT is used in this lambda because ASSERT contains a bare return, which doesn't compile
    // where a value is returned. A failed listing yields an empty vector, so the caller's match
    // fails too.
    EXPECT_TRUE(clusters) << clusters.error().message();
    return clusters ? *clusters : std::vector<ClusterSpecifier>{};
  };
  EXPECT_THAT(run(), ElementsAre(ClusterSpecifier{"in-cluster", "https://kubernetes.default.svc"}));
  kube.api().Create(Secret("local", "cluster",
                           {{"name", "mine"}, {"server", "https://kubernetes.default.svc"}}));
  kube.api().Create(Secret("prod", "cluster", {{"name", "prod"}, {"server", "https://prod"}}));
  // The secret at the local address replaces the built-in entry: "mine" appears and "in-cluster"
  // is gone. ElementsAre checks the order as well.
  EXPECT_THAT(run(), ElementsAre(ClusterSpecifier{"mine", "https://kubernetes.default.svc"},
                                 ClusterSpecifier{"prod", "https://prod"}));
  EXPECT_TRUE(SecretsContainInClusterCredentials(
      {Secret("x", "cluster", {{"server", "https://kubernetes.default.svc"}})}));
  // One trailing "/" is enough to make the address count as a different one.
  EXPECT_FALSE(SecretsContainInClusterCredentials(
      {Secret("x", "cluster", {{"server", "https://kubernetes.default.svc/"}})}));
}

TEST(SecretRefs, StrictModeAndMissingKeys) {
  fakekube::Server kube;
  // Both secrets hold the key "token" and differ in label and value, so the label alone decides
  // the strict cases, and "t1" or "t2" tells which secret was read.
  kube.api().Create(Secret("scm", "scm-creds", {{"token", "t1"}}));
  kube.api().Create(Secret("cluster", "cluster", {{"token", "t2"}}));
  kube.api().Create({{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "ca"}, {"namespace", "vorncd"}}},
                     {"data", {{"ca.crt", "PEM"}}}});
  auto client = kube.Client();
  const auto ctx = context::Background();
  const struct {
    const char* name;
    std::optional<application::v1alpha1::SecretRef> ref;
    bool strict;
    std::string want;   // the text, or
    std::string error;  // the error's text
  } cases[] = {
      {"no reference", std::nullopt, true, "", ""},
      {"labelled", application::v1alpha1::SecretRef{"scm", "token"}, true, "t1", ""},
      {"strict refuses another kind", application::v1alpha1::SecretRef{"cluster", "token"}, true,
       "",
       "secret vorncd/cluster is not a valid SCM creds secret: secret must have label "
       "\"zuzure.redodire.re/secret-type\"=\"scm-creds\""},
      {"not strict", application::v1alpha1::SecretRef{"cluster", "token"}, false, "t2", ""},
      {"missing key", application::v1alpha1::SecretRef{"scm", "other"}, true, "",
       "key \"other\" in secret vorncd/scm not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent reference is passed as a null pointer, for which the result is an empty text and
    // no error.
    auto got = GetSecretRef(ctx, *client, c.ref ? &*c.ref : nullptr, "vorncd", c.strict);
    // An empty `error` marks a case that must succeed. ASSERT guards the accesses below it, since
    // a result holds either a value or an error.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Reuses the reference that succeeded above and changes just the namespace. The prefix alone is
  // compared because the rest of the text comes from the client's own error.
  auto missing = GetSecretRef(ctx, *client, &*cases[1].ref, "elsewhere", true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("error fetching secret elsewhere/scm: "));

  application::v1alpha1::ConfigMapKeyRef ca{"ca", "ca.crt"}, other{"ca", "nope"};
  EXPECT_EQ(*GetConfigMapData(ctx, *client, &ca, "vorncd"), std::optional<std::string>("PEM"));
  // No reference is a success holding nullopt, whereas a reference to an absent key is an error,
  // as the next check shows.
  EXPECT_EQ(*GetConfigMapData(ctx, *client, nullptr, "vorncd"), std::nullopt);
  auto no_key = GetConfigMapData(ctx, *client, &other, "vorncd");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "key nope not found in ConfigMap ca");
}

TEST(CombineStringMaps, TextFormsDecide) {
  // Values are compared as text: the number 1.0 becomes "1" and so agrees with the string "1",
  // which lets the duplicate key "a" pass. 1e6 becomes "1e+06" and true becomes "true".
  auto same = CombineStringMaps(json{{"a", 1.0}, {"big", 1e6}}, json{{"a", "1"}, {"b", true}});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, (json{{"a", "1"}, {"b", "true"}, {"big", "1e+06"}}));
  auto differ = CombineStringMaps(json{{"a", "1"}}, json{{"a", "2"}});
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().message(), "found duplicate key a with different value, a: 1 ,b: 2");
  // A null keeps its key with the text "<nil>", and a nested object becomes a single text,
  // "map[k:v]", instead of being flattened into more keys.
  EXPECT_EQ(ConvertToMapStringString(json{{"n", nullptr}, {"m", {{"k", "v"}}}}),
            (std::map<std::string, std::string>{{"m", "map[k:v]"}, {"n", "<nil>"}}));
}

TEST(ConnectionSettings, BitbucketPathsTLSAndTransports) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://bb/rest/", "https://bb/rest"},
           {"https://bb/rest", "https://bb/rest"},
           {"https://bb", "https://bb/rest"}}) {
    EXPECT_EQ(NormalizeBitbucketBasePath(in), want) << in;
  }

  // A certificate made on the spot supplies valid PEM text, so the test needs no file on disk.
  auto pair = tls::GenerateX509KeyPair({.hosts = {"localhost"}, .organization = "Test"});
  ASSERT_TRUE(pair);
  const std::string pem = tls::EncodeX509KeyPairString(*pair).first;
  // A missing root CA file: no custom authorities at all, the extra data included.
  auto missing = GetTlsConfig("/nonexistent/ca.pem", false, pem);
  EXPECT_FALSE(missing.roots);
  EXPECT_FALSE(missing.insecure_skip_verify);
  // An empty path skips the file, leaving `pem` as the sole source. The roots are filled in even
  // though verification is switched off: the two settings are independent.
  auto extra = GetTlsConfig("", true, pem);
  ASSERT_TRUE(extra.roots);
  EXPECT_FALSE(extra.roots->system);
  EXPECT_EQ(extra.roots->certificates.size(), 1u);
  EXPECT_TRUE(extra.insecure_skip_verify);
  // The text is not empty, so it is parsed, but it yields no certificate and `roots` stays unset.
  EXPECT_FALSE(GetTlsConfig("", false, "not a certificate").roots);

  auto given = std::make_shared<http::CurlTransport>();
  EXPECT_EQ(GetOptionalHTTPClient({given}), given);
  // A null entry counts as no transport: it gives the default, just as the empty list below does.
  EXPECT_NE(GetOptionalHTTPClient({nullptr}), nullptr);
  EXPECT_NE(GetOptionalHTTPClient(), nullptr);
}

}  // namespace
}  // namespace vuvedu::applicationset::utils
