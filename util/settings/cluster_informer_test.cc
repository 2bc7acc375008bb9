/*
 * Exercises the cluster cache against a fake API server, first as a standalone informer and then
 * as run by the settings manager. ClusterInformerTest stores a fixed set of secrets in SetUp, and
 * CheckLookups states what both setups must answer for that set, including the secret whose config
 * does not parse. OddSecretsTest instead replaces the server's list response with objects whose
 * fields have the wrong JSON types, then checks the manager's secret indexes and the converted
 * clusters. Logging is turned down meanwhile, since failed conversions warn by design.
 */
#include "util/settings/cluster_informer.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/kube/indexer.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using testing::kNs;
using testing::SecretObject;

// The type becomes the secret-type label, which decides whether the cluster informer selects the
// secret; passing "repository" makes one it must leave out.
nlohmann::json ClusterSecret(const std::string& name,
                             const std::map<std::string, std::string>& data,
                             const std::string& type = "cluster") {
  return SecretObject(name, data, false, {{kSecretTypeLabel, type}});
}

class ClusterInformerTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kFatal);
    // Each secret covers one case: "a" and "b" share a name, "c" has an empty one, "d" has a
    // config that fails to parse, and "repo" is not a cluster at all.
    for (const auto& s : {ClusterSecret("a", {{"server", "https://a"}, {"name", "same"}}),
                          ClusterSecret("b", {{"server", "https://b"}, {"name", "same"}}),
                          ClusterSecret("c", {{"server", "https://c"}, {"name", ""}}),
                          ClusterSecret("d", {{"server", "https://d"}, {"config", "not json"}}),
                          ClusterSecret("repo", {{"url", "https://r"}}, "repository")}) {
      ASSERT_TRUE(server_.api().Create(s).is_object());
    }
  }
  void TearDown() override { log::SetLevel(log::Level::kInfo); }
};

// Expects exactly the secrets from SetUp, so it has to run before a test adds more. An ASSERT
// failing in here returns from this helper only, not from the calling test.
void CheckLookups(ClusterInformer& informer) {
  auto a = informer.GetClusterByURL("https://a///");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "same");
  // The secret's name, as opposed to the cluster name "same" checked above.
  EXPECT_EQ(a->meta.name, "a");
  EXPECT_EQ(a->meta.namespace_, kNs);
  auto same = informer.GetClusterServersByName("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
  // Cluster "c" has an empty name and so is not indexed by name.
  EXPECT_TRUE(informer.GetClusterServersByName("")->empty());
  // The config of "d" is broken, so it was never converted and its URL has no index entry, even
  // though the secret itself is in the cache.
  auto d = informer.GetClusterByURL("https://d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "cluster \"https://d\" not found in cache");
  auto list = informer.ListClusters();
  // The same secret "d" makes the full listing fail, although "a", "b" and "c" converted.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "cluster cache contains unexpected type *v1.Secret instead of *Cluster, secret "
            "conversion failure");
}

TEST_F(ClusterInformerTest, IndexesAndTransformFailure) {
  auto informer = NewClusterInformer(server_.Client(), kNs);
  ASSERT_TRUE(informer) << informer.error().message();
  auto [ctx, cancel] = context::WithCancel(ctx_);
  // The thread gets its own copy of the context; the informer is reached by reference and must
  // outlive the thread.
  std::thread runner([&, ctx = ctx] { (*informer)->Run(ctx); });
  ASSERT_TRUE(kube::WaitForCacheSync(ctx_, {&(*informer)->Informer()}));
  CheckLookups(**informer);
  // Cancelling has to come before the join, because Run keeps going until its context ends.
  cancel();
  runner.join();
}

// The manager runs the cluster informer beside its own caches, and hands out the secrets cache
// too; a write is visible through all of them at once.
TEST_F(ClusterInformerTest, TheManagerRunsAllThreeCaches) {
  SettingsManager& mgr = Manager();
  auto clusters = mgr.GetClusterInformer();
  ASSERT_TRUE(clusters) << clusters.error().message();
  CheckLookups(**clusters);

  auto informer = mgr.GetSecretsInformer();
  ASSERT_TRUE(informer);
  // The secrets cache holds all five secrets from SetUp, "repo" and the unconvertible "d"
  // included.
  EXPECT_EQ((*informer)->GetIndexer()->Size(), 5u);
  auto lister = mgr.GetSecretsLister();
  ASSERT_TRUE(lister);
  auto repo = lister->Namespace(kNs).Get("repo");
  ASSERT_TRUE(repo);

  ASSERT_TRUE(server_.api().Create(ClusterSecret("e", {{"server", "https://e/"}})).is_object());
  // GetClusterByURL reads only the cache, so the new secret has to get there before the lookup
  // below.
  ASSERT_TRUE(mgr.ResyncInformers());
  clusters = mgr.GetClusterInformer();
  ASSERT_TRUE(clusters);
  auto e = (*clusters)->GetClusterByURL("https://e");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->server, "https://e");
  EXPECT_EQ(e->name, "");

  // The context is already cancelled when the manager is built, so its caches cannot sync and both
  // getters must return an error instead of an unfilled informer.
  auto [ended, cancel] = context::WithCancel(context::Background());
  cancel();
  SettingsManager stopped(ended, server_.Client(), kNs);
  auto failed = stopped.GetClusterInformer();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error ensuring that the settings manager is synced: timed out waiting for settings "
            "cache to sync");
  auto failed_secrets = stopped.GetSecretsInformer();
  ASSERT_FALSE(failed_secrets);
  EXPECT_EQ(failed_secrets.error().message(),
            "error ensuring that the secrets manager is synced: timed out waiting for settings "
            "cache to sync");
}

// Secrets as the cluster may hand them out, with fields of other types than a secret's: the
// caches keep them, and their fields of another type read as empty.
class OddSecretsTest : public testing::SettingsTest {};

TEST_F(OddSecretsTest, FieldsOfAnotherTypeReadAsEmpty) {
  using nlohmann::json;
  log::SetLevel(log::Level::kFatal);
  ASSERT_TRUE(server_.api()
                  .Create(testing::ConfigMapObject(kConfigMapName, {{"url", "https://cd"}}))
                  .is_object());
  json settings_secret = SecretObject(kSecretName, {{"server.secretkey", "sig"}});
  json number_name = ClusterSecret("n", {{"server", "https://num"}, {"project", "p1"}});
  // With a number as its name, this secret is expected under the empty name in the cases below.
  number_name["metadata"]["name"] = 2024;
  number_name["data"]["name"] = 7;
  number_name["type"] = 5;
  json number_kind = ClusterSecret("kind", {{"server", "https://kind"}});
  // The kind is the only thing wrong with this object, yet it is enough for it not to count as a
  // secret.
  number_kind["kind"] = 9;
  json odd_labels = ClusterSecret("labels", {{"server", "https://labels"}});
  // One bad label should cost only that label, while annotations that are not an object are lost
  // as a whole.
  odd_labels["metadata"]["labels"]["extra"] = 3;
  odd_labels["metadata"]["annotations"] = "x";
  odd_labels["data"]["namespaces"] = json::array({"a"});
  json list = {{"metadata", {{"resourceVersion", 3}}},
               {"items", {settings_secret, number_name, number_kind, odd_labels}}};
  // Only the plain list of secrets is answered with the odd objects; watches and other requests
  // fall through to the fake server. The reply ignores the label selector, so the cluster informer
  // receives the settings secret too.
  server_.api().AddReactor([list](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.method != "GET" || r.query.contains("watch") ||
        r.path != "/api/v1/namespaces/" + std::string(kNs) + "/secrets")
      return std::nullopt;
    return fakekube::Response{.body = list.dump()};
  });

  SettingsManager& mgr = Manager();
  struct Case {
    std::string index, value;
    std::vector<std::string> names;  // of the secrets found
  } cases[] = {
      {kByClusterURLIndex, "https://num", {""}},
      {kByProjectClusterIndex, "p1", {""}},
      {kByClusterNameIndex, "7", {}},
      {kByClusterURLIndex, "https://kind", {}},  // not a secret
      {kByClusterURLIndex, "https://labels", {"labels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index + " " + c.value);
    auto got = mgr.GetSecretsByIndex(c.index, c.value);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& s : *got) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
    for (const auto& s : *got) {
      // The unnamed secret is the one whose type was set to 5, hence the empty type.
      EXPECT_EQ(s.type, s.name.empty() ? "" : "Opaque");
      EXPECT_FALSE(s.labels.contains("extra"));
      EXPECT_TRUE(s.annotations.empty());
      EXPECT_FALSE(s.data.contains("name"));
      EXPECT_FALSE(s.data.contains("namespaces"));
    }
  }

  auto clusters = mgr.GetClusterInformer();
  ASSERT_TRUE(clusters) << clusters.error().message();
  auto num = (*clusters)->GetClusterByURL("https://num");
  ASSERT_TRUE(num) << num.error().message();
  EXPECT_EQ(num->meta.name, "");
  EXPECT_EQ(num->name, "");
  // The project was a proper string, so it survives beside the unreadable name.
  EXPECT_EQ(num->project, "p1");
  auto labelled = (*clusters)->GetClusterByURL("https://labels");
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(labelled->meta.name, "labels");
  EXPECT_FALSE(labelled->labels.contains("extra"));
  EXPECT_TRUE(labelled->namespaces.empty());
  EXPECT_FALSE((*clusters)->GetClusterByURL("https://kind"));
  // The settings secret and the one that is no secret stay in the cache unconverted.
  EXPECT_FALSE((*clusters)->ListClusters());
  log::SetLevel(log::Level::kInfo);
}

}  // namespace
}  // namespace vuvedu::settings
