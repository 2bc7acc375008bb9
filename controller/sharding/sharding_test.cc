/*
 * Checks the distribution functions and the sharding cache with made-up clusters and applications,
 * passing no database. The first tests call the functions directly over local lists; the later
 * ones change a cache step by step and read it back through its two distributions and
 * IsManagedCluster. Whether a change led to a recomputation does not show in those maps, so some
 * tests also search the captured debug log for the message of the path taken. Steps within one
 * test build on the state left by the step before, so their order matters.
 */
#include "controller/sharding/sharding.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/hash/hash.h"
#include "util/log/log.h"

namespace vuvedu::controller::sharding {
namespace {

v1alpha1::Cluster MakeCluster(std::string id, std::optional<int64_t> shard = std::nullopt) {
  v1alpha1::Cluster c;
  c.id = id;
  c.server = "https://" + id + ".example.com";
  c.name = id;
  c.shard = shard;
  return c;
}

v1alpha1::Application MakeApp(std::string ns, std::string name, std::string server) {
  v1alpha1::Application a;
  a.metadata.namespace_ = std::move(ns);
  a.metadata.name = std::move(name);
  a.spec.destination.server = std::move(server);
  return a;
}

// Captures the service log at debug level while it lives.
class LogCapture {
 public:
  // The old level is read before it is replaced so that the destructor can put it back.
  LogCapture() : level_(log::GetLevel()) {
    log::SetOutput(&out_);
    log::SetLevel(log::Level::kDebug);
  }
  // The logger holds a pointer to out_, so the output is switched back to std::cerr before the
  // stream is destroyed.
  ~LogCapture() {
    log::SetOutput(&std::cerr);
    log::SetLevel(level_);
  }
  // Returns what was logged since the previous call and empties the buffer, so that a later search
  // cannot be satisfied by the message of an earlier step.
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

 private:
  std::ostringstream out_;
  log::Level level_;
};

TEST(DistributionTest, Legacy) {
  auto c = MakeCluster("cluster-a");
  // Without replicas there is no shard to give, hence -1; a missing cluster and an empty id both
  // give 0.
  EXPECT_EQ(LegacyDistributionFunction(0)(&c), -1);
  EXPECT_EQ(LegacyDistributionFunction(3)(nullptr), 0);
  EXPECT_EQ(LegacyDistributionFunction(3)(&c), static_cast<int>(hash::FNVa("cluster-a") % 3));
  auto no_id = MakeCluster("");
  EXPECT_EQ(LegacyDistributionFunction(3)(&no_id), 0);
}

TEST(DistributionTest, RoundRobinFollowsIDOrder) {
  std::vector<v1alpha1::Cluster> clusters;
  // The ids are unsorted on purpose. Dealt out in list order, "d" would get 0 and "a" 1; sorted by
  // id, "a" gets 0 and "d" 1, as expected below.
  for (const char* id : {"e", "b", "d", "a", "c"}) clusters.push_back(MakeCluster(id));
  ClusterAccessor all = [&] {
    std::vector<const v1alpha1::Cluster*> out;
    for (const auto& c : clusters) out.push_back(&c);
    return out;
  };
  auto fn = RoundRobinDistributionFunction(all, 2);
  std::map<std::string, int> got;
  for (const auto& c : clusters) got[c.id] = fn(&c);
  EXPECT_EQ(got, (std::map<std::string, int>{{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}, {"e", 0}}));
  EXPECT_EQ(RoundRobinDistributionFunction(all, 0)(&clusters[0]), -1);
  // A cluster that the accessor does not list has no position to derive a shard from.
  auto stranger = MakeCluster("z");
  EXPECT_EQ(fn(&stranger), -1);
}

// Every method, and the cache's recomputation, honours an explicit shard below the replica
// count; the cache turns one at or above it into 0 and keeps a negative one.
TEST(DistributionTest, ExplicitShards) {
  std::vector<v1alpha1::Cluster> clusters = {MakeCluster("a", 2), MakeCluster("b")};
  ClusterAccessor all = [&] {
    return std::vector<const v1alpha1::Cluster*>{&clusters[0], &clusters[1]};
  };
  AppAccessor apps = [] { return std::vector<const ShardingApp*>{}; };
  // "unknown" takes the fallback to legacy, which has to honour the explicit shard as well.
  for (auto name : {"legacy", "round-robin", "consistent-hashing", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetDistributionFunction(all, apps, name, 3)(&clusters[0]), 2);
  }

  LogCapture log;
  ClusterSharding cache(0, 3, "round-robin");
  // With three replicas the valid shards are 0 to 2: 5 becomes 0, -1 stays and 1 stays, whatever
  // round-robin would have chosen.
  cache.Init({MakeCluster("a", 5), MakeCluster("b", -1), MakeCluster("c", 1)}, {});
  EXPECT_EQ(cache.GetDistribution(), (std::map<std::string, int>{{"https://a.example.com", 0},
                                                                 {"https://b.example.com", -1},
                                                                 {"https://c.example.com", 1}}));
  EXPECT_NE(log.Take().find("Specified cluster shard (5) for cluster: https://a.example.com is "
                            "greater than the number of available shard (3). Using shard 0."),
            std::string::npos);
  // The cache takes the role of each of the three shards in turn; -1 equals none of them.
  for (int shard = 0; shard < 3; ++shard) {
    cache.UpdateShard(shard);
    auto b = MakeCluster("b", -1);
    EXPECT_FALSE(cache.IsManagedCluster(&b));
  }
}

TEST(DistributionTest, UnknownNameIsLegacy) {
  LogCapture log;
  auto c = MakeCluster("cluster-a");
  // Empty accessors will do here, since the legacy distribution takes nothing but the replica
  // count and the cluster.
  auto fn = GetDistributionFunction({}, {}, "random", 4);
  EXPECT_EQ(fn(&c), LegacyDistributionFunction(4)(&c));
  EXPECT_NE(log.Take().find("distribution type random is not supported, defaulting to legacy"),
            std::string::npos);
}

// Loads count applications: a cluster with many applications fills its shard, so the others
// spread over the rest. Computing the assignment once per recomputation answers as computing it
// per cluster does.
TEST(DistributionTest, ConsistentHashingCountsApplications) {
  std::vector<v1alpha1::Cluster> clusters;
  std::vector<v1alpha1::Application> apps;
  for (int i = 0; i < 24; ++i) {
    clusters.push_back(MakeCluster(fmt::format("cluster-{:02}", i)));
    // Gives 0 to 6 applications per cluster, 66 in all, so that the loads are uneven: cluster 6
    // has six and cluster 7 none.
    for (int j = 0; j < i % 7; ++j) {
      apps.push_back(MakeApp("ns", fmt::format("app-{}-{}", i, j), clusters.back().server));
    }
  }
  ClusterSharding cache(0, 4, "consistent-hashing");
  cache.Init(clusters, apps);

  std::vector<const v1alpha1::Cluster*> cluster_ptrs;
  std::vector<ShardingApp> kept;
  // All records are stored before any address is taken, because a growing vector moves its
  // elements and would leave the pointers dangling.
  for (const auto& a : apps) kept.push_back(ShardingApp::Of(a));
  std::vector<const ShardingApp*> app_ptrs;
  for (const auto& c : clusters) cluster_ptrs.push_back(&c);
  for (const auto& a : kept) app_ptrs.push_back(&a);
  auto per_cluster = ConsistentHashingWithBoundedLoadsDistributionFunction(
      [&] { return cluster_ptrs; }, [&] { return app_ptrs; }, 4);
  auto assignment = CreateConsistentHashingWithBoundLoads(4, cluster_ptrs, app_ptrs);
  auto distribution = cache.GetDistribution();
  for (const auto& c : clusters) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(distribution.at(c.server), per_cluster(&c));
    // The assignment is keyed by cluster id, while the cache's distribution is keyed by server
    // URL.
    EXPECT_EQ(distribution.at(c.server), assignment.at(c.id));
  }
  // A copy of a listed record is not the listed record.
  auto copy = clusters[0];
  EXPECT_EQ(per_cluster(&copy), -1);
}

TEST(ClusterShardingTest, FewReplicasPutEveryClusterOnShardZero) {
  // Round-robin over two replicas would put "b" on shard 1; with none or one, both clusters have
  // to land on 0.
  for (int replicas : {0, 1}) {
    SCOPED_TRACE(replicas);
    auto cache = NewClusterSharding(nullptr, 0, replicas, "round-robin");
    cache->Init({MakeCluster("a"), MakeCluster("b")}, {});
    EXPECT_EQ(cache->GetDistribution(), (std::map<std::string, int>{{"https://a.example.com", 0},
                                                                    {"https://b.example.com", 0}}));
    auto a = MakeCluster("a");
    EXPECT_TRUE(cache->IsManagedCluster(&a));
    EXPECT_TRUE(cache->IsManagedCluster(nullptr));
  }
  // A cache made without settings manages every cluster on shard 0, warning of the missing
  // assignment.
  ClusterSharding zero;
  auto a = MakeCluster("a");
  EXPECT_TRUE(zero.IsManagedCluster(&a));
  EXPECT_TRUE(zero.GetDistribution().empty());
  EXPECT_TRUE(zero.GetAppDistribution().empty());
  EXPECT_FALSE(zero.UpdateShard(0));
  // After the move to shard 1 the cluster "a", still without an assignment and so assumed to be on
  // 0, is no longer managed here.
  EXPECT_TRUE(zero.UpdateShard(1));
  EXPECT_FALSE(zero.IsManagedCluster(&a));
}

TEST(ClusterShardingTest, SkipReconcileAnnotation) {
  ClusterSharding cache(0, 1, "legacy");
  struct Case {
    std::optional<std::string> value;
    bool managed;
  };
  // An absent annotation, an empty one and "yes", which is not among the accepted true values, all
  // leave the cluster managed.
  const Case cases[] = {{std::nullopt, true}, {"true", false}, {"1", false},  {"T", false},
                        {"True", false},      {"false", true}, {"yes", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    auto cluster = MakeCluster("a");
    if (c.value) cluster.annotations["zuzure.redodire.re/skip-reconcile"] = *c.value;
    // Init replaces the whole content, so the annotation of the previous case does not linger.
    cache.Init({cluster}, {});
    EXPECT_EQ(cache.IsManagedCluster(&cluster), c.managed);
  }
}

TEST(ClusterShardingTest, ChangesOfClustersAndTheirEffects) {
  LogCapture log;
  // This process is shard 1 of two, so of the first two clusters it handles "b" alone.
  ClusterSharding cache(1, 2, "round-robin");
  auto a = MakeCluster("a"), b = MakeCluster("b"), c = MakeCluster("c");
  cache.Init({a, b}, {});
  EXPECT_EQ(cache.GetDistribution(), (std::map<std::string, int>{{"https://a.example.com", 0},
                                                                 {"https://b.example.com", 1}}));
  EXPECT_FALSE(cache.IsManagedCluster(&a));
  EXPECT_TRUE(cache.IsManagedCluster(&b));
  // Drops the messages of Init, which would otherwise be part of the next search.
  log.Take();

  // The same record again: nothing to recompute.
  cache.Add(a);
  EXPECT_NE(log.Take().find("Skipping sharding distribution update. Cluster already added"),
            std::string::npos);
  // A new server: "a" keeps 0, "b" keeps 1, "c" takes 0.
  cache.Add(c);
  EXPECT_EQ(cache.GetDistribution().at("https://c.example.com"), 0);
  EXPECT_NE(log.Take().find("Cluster https://c.example.com has been assigned to shard 0"),
            std::string::npos);

  // A move to another server forgets the old URL in both maps.
  auto moved = b;
  moved.server = "https://b2.example.com";
  cache.Update(&b, moved);
  auto shards = cache.GetDistribution();
  EXPECT_FALSE(shards.contains("https://b.example.com"));
  // The moved record keeps the id "b" and so its second place in the order by id, which is shard 1
  // again.
  EXPECT_EQ(shards.at("https://b2.example.com"), 1);
  // A record with the old URL finds no assignment; the assumed shard 0 is not this process's shard
  // 1, so the answer is false.
  auto stale = b;
  EXPECT_FALSE(cache.IsManagedCluster(&stale));  // no shard: 0 is assumed, with a warning
  EXPECT_NE(log.Take().find("The cluster https://b.example.com has no assigned shard."),
            std::string::npos);

  // A change that cannot move anything is stored without a recomputation.
  auto renamed = a;
  renamed.name = "renamed";
  cache.Update(&a, renamed);
  EXPECT_NE(log.Take().find("Skipping sharding distribution update. No relevant changes"),
            std::string::npos);
  // An explicit shard moves it.
  auto pinned = renamed;
  pinned.shard = 1;
  cache.Update(&renamed, pinned);
  // By position "a" would stay on 0; the explicit shard wins.
  EXPECT_EQ(cache.GetDistribution().at("https://a.example.com"), 1);
  EXPECT_NE(log.Take().find("Cluster https://a.example.com has changed shard from 0 to 1"),
            std::string::npos);

  cache.Delete("https://c.example.com");
  cache.Delete("https://unknown.example.com");
  EXPECT_EQ(cache.GetDistribution(), (std::map<std::string, int>{{"https://a.example.com", 1},
                                                                 {"https://b2.example.com", 1}}));
  // The cache was built for shard 1, so the first call changes nothing. Once it is shard 0, the
  // cluster pinned to 1 belongs to another process.
  EXPECT_FALSE(cache.UpdateShard(1));
  EXPECT_TRUE(cache.UpdateShard(0));
  EXPECT_FALSE(cache.IsManagedCluster(&pinned));
}

// Applications are told apart by namespace and name: same-named ones in two namespaces count
// twice, and removing one leaves the other.
TEST(ClusterShardingTest, ApplicationsAreKeyedByNamespaceAndName) {
  LogCapture log;
  ClusterSharding cache(0, 2, "consistent-hashing");
  auto c = MakeCluster("a");
  cache.Init({c}, {MakeApp("team-a", "web", c.server)});
  cache.AddApp(MakeApp("team-b", "web", c.server));
  EXPECT_EQ(cache.GetAppDistribution(), (std::map<std::string, int>{{c.server, 2}}));
  log.Take();
  cache.AddApp(MakeApp("team-b", "web", c.server));
  EXPECT_NE(log.Take().find("Skipping sharding distribution update. App already added"),
            std::string::npos);
  // A changed destination does not make the application new, so no shards are recomputed. The
  // application counts come from the stored records and show the move at once.
  cache.UpdateApp(MakeApp("team-b", "web", "https://other"));
  EXPECT_NE(log.Take().find("Skipping sharding distribution update. No relevant changes"),
            std::string::npos);
  EXPECT_EQ(cache.GetAppDistribution(),
            (std::map<std::string, int>{{c.server, 1}, {"https://other", 1}}));
  // The destination is left empty because namespace and name alone decide which application is
  // removed.
  cache.DeleteApp(MakeApp("team-a", "web", ""));
  EXPECT_EQ(cache.GetAppDistribution(), (std::map<std::string, int>{{"https://other", 1}}));
  // No application is stored under this namespace, so the one from "team-b" has to remain.
  cache.DeleteApp(MakeApp("team-c", "web", ""));
  EXPECT_EQ(cache.GetAppDistribution().size(), 1u);
}

}  // namespace
}  // namespace vuvedu::controller::sharding
