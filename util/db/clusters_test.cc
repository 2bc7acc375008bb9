/*
 * Checks how cluster records become labelled secrets and come back, and how listing, lookup by
 * address or name, update and deletion treat those secrets. The storage tests drive env.db on a
 * fresh Env and compare the returned records, or the secret itself as env.Data and env.Raw show
 * it; the reading rules are tested on SecretToCluster directly, with no Env. Secrets planted with
 * env.Seed bypass the storage layer, so the tests call ResyncInformers before the next read, which
 * is served from the settings manager's caches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/db/test_fixture.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using testing::Env;
using ::testing::HasSubstr;
using testing::Secret;

// A std::string, because the tests append "/" to it and pass it as const std::string&; the
// constant itself is a string_view.
const std::string kLocalServer(kInClusterServerAddress);

// Keeps the order of the listing, so comparing the result checks order as well as content.
std::vector<std::string> Servers(const ClusterList& list) {
  std::vector<std::string> out;
  for (const auto& c : list.items) out.push_back(c.server);
  return out;
}

TEST(ClusterStorage, RoundTripThroughTheSecret) {
  Env env;
  Cluster in;
  // The capital and the trailing "/" make normalisation visible: the stored server loses the "/"
  // but keeps the capital P.
  in.server = "https://Prod.example.com:6443/";
  in.namespaces = {"a", "b"};
  in.config.bearer_token = "tok";
  // Raw bytes, stored as base64 inside the config JSON: 01 02 becomes "AQI=".
  in.config.tls_client_config.ca_data = std::string("\x01\x02", 2);
  in.shard = 2;
  in.cluster_resources = true;
  in.project = "team";
  in.labels = {{"env", "prod"}};
  in.annotations = {{"note", "x"}};
  auto created = env.db.CreateCluster(env.ctx, in);
  ASSERT_TRUE(created) << created.error().message();

  // The hash in the secret name covers the URI as given, so the name has to be computed from
  // in.server with its "/", not from the normalised address.
  auto name = *URIToSecretName("cluster", in.server);
  auto data = env.Data(name);
  ASSERT_TRUE(data);
  // The whole map is compared, so a surplus key fails the test just as a missing one does.
  EXPECT_EQ(*data,
            (std::map<std::string, std::string>{
                {"server", "https://Prod.example.com:6443"},
                {"name", "https://Prod.example.com:6443/"},  // empty name: URL as given
                {"namespaces", "a,b"},
                {"config",
                 R"({"bearerToken":"tok","tlsClientConfig":{"insecure":false,"caData":"AQI="}})"},
                {"shard", "2"},
                {"clusterResources", "true"},
                {"project", "team"}}));
  auto raw = env.Raw(name);
  EXPECT_EQ(raw["metadata"]["labels"][kSecretTypeLabel], "cluster");
  EXPECT_EQ(raw["metadata"]["annotations"][kManagedByAnnotation], kManagedByValue);

  EXPECT_EQ(created->server, "https://Prod.example.com:6443");
  EXPECT_EQ(created->labels, in.labels);  // the type label and management annotation stay out
  EXPECT_EQ(created->annotations, in.annotations);
  EXPECT_EQ(created->config, in.config);
  EXPECT_FALSE(created->id.empty());
  // Found with or without the trailing "/".
  auto got = env.db.GetCluster(env.ctx, "https://Prod.example.com:6443/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->project, "team");
  // The same address again is a duplicate. The message quotes it as passed in, with the "/" that
  // the stored server lacks.
  auto again = env.db.CreateCluster(env.ctx, in);
  ASSERT_FALSE(again);
  EXPECT_EQ(errors::CodeOf(again.error()), errors::Code::kAlreadyExists);
  EXPECT_EQ(again.error().message(), "cluster \"https://Prod.example.com:6443/\" already exists");

  Cluster bad = in;
  // A new address, so that the refusal can come from the annotation alone and not from a
  // duplicate.
  bad.server = "https://other";
  bad.annotations[kLastAppliedAnnotation] = "{}";
  auto refused = env.db.CreateCluster(env.ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::CodeOf(refused.error()), errors::Code::kInvalidArgument);
}

TEST(ClusterStorage, SecretReadingRules) {
  log::SetLevel(log::Level::kError);
  // A malformed shard or refresh time leaves its field unset and the conversion still succeeds; an
  // unreadable config, tested further down, fails it.
  auto secret = Secret("c",
                       {{"server", "https://x//"},
                        {"name", "x"},
                        {"namespaces", " a , ,b,"},
                        {"clusterResources", "True"},
                        {"shard", "many"}},
                       "cluster", {{kRefreshAnnotation, "not a time"}, {"other", "v"}});
  auto c = SecretToCluster(secret);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server, "https://x");
  // " a , ,b," splits at the commas into " a ", " ", "b" and ""; trimming and dropping the empty
  // parts leaves "a" and "b".
  EXPECT_EQ(c->namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c->cluster_resources);  // only exactly "true"
  EXPECT_FALSE(c->shard);
  EXPECT_FALSE(c->refresh_requested_at);
  EXPECT_EQ(c->annotations.at(kRefreshAnnotation), "not a time");
  EXPECT_TRUE(c->labels.empty());

  // "{" is JSON cut short. Just the prefix of the message is compared, since the rest is the cause
  // reported by the parser.
  auto bad = SecretToCluster(Secret("c", {{"server", "https://x"}, {"config", "{"}}, "cluster"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal cluster config: "));
}

TEST(ClusterStorage, InClusterMatrix) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    // A new Env for each pass, so the record stored in the first cannot show up in the second.
    Env env(std::map<std::string, std::string>{
        {"cluster.inClusterEnabled", enabled ? "true" : "false"}});
    auto list = env.db.ListClusters(env.ctx);
    ASSERT_TRUE(list);
    // Nothing has been stored yet, so the single item is the local cluster that the listing adds
    // by itself.
    if (enabled) {
      ASSERT_EQ(list->items.size(), 1u);
      EXPECT_EQ(list->items[0].name, "in-cluster");
      EXPECT_EQ(list->items[0].info.connection_state.status, "Successful");
      EXPECT_TRUE(list->items[0].info.connection_state.modified_at);
    } else {
      EXPECT_TRUE(list->items.empty());
    }
    // An unknown name gives an empty list and no error, unlike GetCluster with an unknown address;
    // hence the success check holds in both passes.
    auto servers = env.db.GetClusterServersByName(env.ctx, "in-cluster");
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers,
              enabled ? std::vector<std::string>{kLocalServer} : std::vector<std::string>{});
    auto local = env.db.GetCluster(env.ctx, kLocalServer);
    EXPECT_EQ(bool(local), enabled);
    if (!enabled) {
      EXPECT_EQ(errors::CodeOf(local.error()), errors::Code::kNotFound);
    }
    // Without a secret of its own the local cluster has nothing to delete: while it is listed
    // that is no "not found".
    auto deleted = env.db.DeleteCluster(env.ctx, kLocalServer);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(errors::CodeOf(deleted.error()),
              enabled ? errors::Code::kFailedPrecondition : errors::Code::kNotFound);
    if (enabled) EXPECT_THAT(deleted.error().message(), HasSubstr("cluster.inClusterEnabled"));
    // The in-cluster address with a trailing "/" is an ordinary, unknown cluster.
    auto slash = env.db.GetCluster(env.ctx, kLocalServer + "/");
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error().message(), "cluster \"" + kLocalServer + "/\" not found");

    Cluster explicit_local{.server = kLocalServer, .name = "mine"};
    auto created = env.db.CreateCluster(env.ctx, explicit_local);
    EXPECT_EQ(bool(created), enabled);
    if (!enabled) {
      EXPECT_EQ(created.error().message(), "cannot register cluster: in-cluster has been disabled");
      // Stored anyway by other means: hidden while disabled.
      env.Seed(Secret("manual", {{"server", kLocalServer}, {"name", "mine"}}, "cluster"));
      // Seed does not go through env.db, which rebuilds the caches after its own writes, so here
      // it must be done by hand.
      ASSERT_TRUE(env.settings.ResyncInformers());
    }
    // In both passes a secret for the local address named "mine" now exists, so the differences
    // below come from the setting alone.
    list = env.db.ListClusters(env.ctx);
    ASSERT_TRUE(list);
    if (enabled) {
      ASSERT_EQ(list->items.size(), 1u);  // the stored record replaces the local one
      EXPECT_EQ(list->items[0].name, "mine");
    } else {
      EXPECT_TRUE(list->items.empty());
    }
    servers = env.db.GetClusterServersByName(env.ctx, "mine");
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers,
              enabled ? std::vector<std::string>{kLocalServer} : std::vector<std::string>{});
    // A stored record of the local cluster is deleted as any other.
    EXPECT_TRUE(env.db.DeleteCluster(env.ctx, kLocalServer));
  }
}

TEST(ClusterStorage, UpdateListProjectAndDelete) {
  log::SetLevel(log::Level::kFatal);
  // With the local cluster switched off, the listing below holds nothing but stored clusters.
  Env env(std::map<std::string, std::string>{{"cluster.inClusterEnabled", "false"}});
  // Update of a cluster that is not stored creates it.
  auto made = env.db.UpdateCluster(env.ctx, {.server = "https://a", .name = "a", .project = "p"});
  ASSERT_TRUE(made) << made.error().message();
  // The "/" is dropped before the stored cluster is looked up, so this rewrites the first secret
  // instead of adding a second.
  auto changed = env.db.UpdateCluster(env.ctx, {.server = "https://a/", .name = "renamed"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->name, "renamed");
  EXPECT_EQ(changed->id, made->id);  // same secret
  auto renamed = env.db.GetClusterServersByName(env.ctx, "renamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, std::vector<std::string>{"https://a"});

  env.Seed(
      Secret("broken", {{"server", "https://b"}, {"config", "nope"}, {"project", "q"}}, "cluster"));
  env.Seed(Secret("good", {{"server", "https://c"}, {"project", "q"}}, "cluster"));
  ASSERT_TRUE(env.settings.ResyncInformers());
  auto list = env.db.ListClusters(env.ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(Servers(*list),
            (std::vector<std::string>{"https://a", "https://c"}));  // broken left out
  // One unreadable secret of the project fails the whole query, although "good" belongs to "q"
  // too; the listing above just skips it.
  auto project = env.db.GetProjectClusters(env.ctx, "q");
  ASSERT_FALSE(project);
  EXPECT_TRUE(project.error().message().starts_with("failed to convert secret to cluster: "));

  // Managed secrets are deleted; others only lose their type label.
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, "https://a"));
  EXPECT_FALSE(env.Data(*URIToSecretName("cluster", "https://a")));
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, "https://c"));
  auto kept = env.Raw("good");
  ASSERT_TRUE(kept.is_object());
  // Passes whether the labels object is gone altogether or merely lacks the type label.
  EXPECT_FALSE(kept["metadata"].contains("labels") &&
               kept["metadata"]["labels"].contains(kSecretTypeLabel));
  // The secret still exists, but without its type label it no longer counts as a cluster.
  auto gone = env.db.DeleteCluster(env.ctx, "https://c");
  ASSERT_FALSE(gone);
  EXPECT_EQ(errors::CodeOf(gone.error()), errors::Code::kNotFound);
  // After a rewrite through the storage layer, an unmanaged secret counts as managed.
  env.Seed(Secret("hand", {{"server", "https://d"}}, "cluster"));
  ASSERT_TRUE(env.settings.ResyncInformers());
  ASSERT_TRUE(env.db.UpdateCluster(env.ctx, {.server = "https://d", .name = "d"}));
  ASSERT_TRUE(env.db.DeleteCluster(env.ctx, "https://d"));
  // The update found the secret by its server and kept the name "hand"; had it written a second
  // secret under a derived name, this one would still be there.
  EXPECT_FALSE(env.Data("hand"));
}

}  // namespace
}  // namespace vuvedu::db
