/*
 * Checks how the live state cache assigns resources to applications and reports their changes, in
 * two layers. The first feeds hand-built records and a namespace index to the free functions that
 * find an application, build a tree node, classify an error or decide to skip an update. The
 * second runs a whole cache against fake API servers: an Env supplies the cluster, the sharding
 * and a recorder of handler calls. There, asking for the cluster cache syncs it, later changes
 * arrive through watches on other threads, and so the tests poll for their effects instead of
 * reading them at once.
 */
#include "controller/cache/cache.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "controller/cache/test_fixture.h"
#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/status.h"
#include "test/fakekube/kubectl.h"

namespace vuvedu::controller::cache {
namespace {

using engine::cache::NamespaceResources;
using engine::cache::Resource;
using engine::cache::ResourceKey;
using engine::cache::ResourcePtr;
using nlohmann::json;
using testing::Env;
using testing::Obj;
using testing::Owned;
using testing::Tracked;
using testing::WaitUntil;

// ---- Pieces without a cluster -----------------------------------------------------------------

ResourcePtr Res(const std::string& api, const std::string& kind, const std::string& name,
                const std::string& app, std::vector<engine::cache::OwnerRef> owners = {}) {
  // The uid is derived from the name, by the same rule Owner uses, so a record and a reference to
  // it match without passing uids around: Res for "web" has "web-uid", and Owner for "web" points
  // at "web-uid". The namespace is fixed to "ns", which keeps all records in one index.
  auto r = std::make_shared<Resource>();
  r->ref = {kind, "ns", name, name + "-uid", api, "7"};
  r->resource_version = "7";
  r->owner_refs = std::move(owners);
  // The information is filled in through a mutable pointer first, because the record holds it as
  // pointer to const. An empty app means the record itself names no application and one can only
  // come from its owners.
  auto info = std::make_shared<ResourceInfo>();
  info->app_name = app;
  info->health = engine::health::HealthStatus{"Healthy", "fine"};
  info->info = {{"Revision", "Rev:1"}};
  r->info = std::shared_ptr<const ResourceInfo>(info);
  return r;
}

// An owner reference carries no namespace, so whoever resolves it must assume the child's
// namespace or a cluster-scoped owner.
engine::cache::OwnerRef Owner(const std::string& api, const std::string& kind,
                              const std::string& name) {
  return {api, kind, name, name + "-uid", true, std::nullopt};
}

// Keys the records the way the cluster cache does. A record left out of the list plays the part of
// an owner that does not exist, and a second record with the same key would replace the first.
NamespaceResources Index(const std::vector<ResourcePtr>& all) {
  NamespaceResources ns;
  for (const auto& r : all) ns[r->GetResourceKey()] = r;
  return ns;
}

// The Pod has no application of its own, so the answer comes from climbing web-1-a to web-1 to
// web, which names "guestbook". ConfigMaps a and b own each other, so the climb must notice the
// cycle and end with an empty name instead of running forever. A reference to an owner outside the
// index also ends the climb with an empty name.
TEST(GetAppTest, OwnersCyclesAndMissingOwners) {
  auto deploy = Res("apps/v1", "Deployment", "web", "guestbook");
  auto rs = Res("apps/v1", "ReplicaSet", "web-1", "", {Owner("apps/v1", "Deployment", "web")});
  auto pod = Res("v1", "Pod", "web-1-a", "", {Owner("apps/v1", "ReplicaSet", "web-1")});
  auto a = Res("v1", "ConfigMap", "a", "", {Owner("v1", "ConfigMap", "b")});
  auto b = Res("v1", "ConfigMap", "b", "", {Owner("v1", "ConfigMap", "a")});
  auto orphan = Res("v1", "Pod", "lost", "", {Owner("apps/v1", "ReplicaSet", "gone")});
  auto ns = Index({deploy, rs, pod, a, b, orphan});
  EXPECT_EQ(getApp(*pod, ns), "guestbook");
  EXPECT_EQ(getApp(*rs, ns), "guestbook");
  EXPECT_EQ(getApp(*a, ns), "");
  EXPECT_EQ(getApp(*orphan, ns), "");
  Resource bare;
  bare.ref = {"Pod", "ns", "bare", "", "v1", ""};
  EXPECT_EQ(getApp(bare, ns), "");  // no resource information at all
}

TEST(AsResourceNodeTest, CopiesInformationAndResolvesParents) {
  auto node_owner = Res("v1", "Node", "n1", "");
  auto rs = Res("apps/v1", "ReplicaSet", "web-1", "");
  auto pod = Res("v1", "Pod", "web-1-a", "",
                 {Owner("apps/v1", "ReplicaSet", "web-1"), Owner("v1", "Node", "n1")});
  // The index holds the ReplicaSet but not the Node, so the two owner references take different
  // paths: one is found and gets the namespace "ns", the other is not found.
  auto node = asResourceNode(*pod, Index({rs, pod}));
  // The apiVersion is split into group and version: "v1" gives an empty group, while "apps/v1"
  // below gives "apps" and "v1".
  EXPECT_EQ(node.resource_ref,
            (v1alpha1::ResourceRef{"", "v1", "Pod", "ns", "web-1-a", "web-1-a-uid"}));
  ASSERT_EQ(node.parent_refs.size(), 2u);
  EXPECT_EQ(node.parent_refs[0],
            (v1alpha1::ResourceRef{"apps", "v1", "ReplicaSet", "ns", "web-1", "web-1-uid"}));
  // Not among the namespace's resources: a cluster-scoped owner, without a namespace.
  EXPECT_EQ(node.parent_refs[1], (v1alpha1::ResourceRef{"", "v1", "Node", "", "n1", "n1-uid"}));
  ASSERT_TRUE(node.health);
  EXPECT_EQ(node.health->status, "Healthy");
  EXPECT_EQ(node.health->message, "fine");
  EXPECT_EQ(node.info, (std::vector<v1alpha1::InfoItem>{{"Revision", "Rev:1"}}));
  EXPECT_EQ(node.resource_version, "7");
}

// The status code alone does not decide. A 409 is retryable when its message concerns resource
// quotas but not for pods, and a 403 is retryable when a quota was exceeded but not otherwise.
// Errors without a status are judged by their text.
TEST(IsRetryableErrorTest, Classification) {
  struct Case {
    std::string name;
    errors::Error err;
    bool want;
  };
  // Builds the error from a response body, as the client does, so that code and reason are present
  // in structured form and not just in the message.
  auto status_error = [](int code, std::string_view reason, std::string message) {
    return kube::ErrorFromResponse(code, kube::StatusBody(code, reason, std::move(message)).dump(),
                                   "GET");
  };
  std::vector<Case> cases = {
      {"internal", status_error(500, "InternalError", "boom"), true},
      {"too many requests", status_error(429, "TooManyRequests", "slow down"), true},
      {"unavailable", status_error(503, "ServiceUnavailable", "later"), true},
      {"not found", status_error(404, "NotFound", "pods \"x\" not found"), false},
      {"quota conflict",
       status_error(409, "Conflict",
                    "Operation cannot be fulfilled on resourcequotas \"q\": the object has been "
                    "modified"),
       true},
      {"other conflict", status_error(409, "Conflict", "Operation cannot be fulfilled on pods"),
       false},
      {"exceeded quota", status_error(403, "Forbidden", "pods \"x\" is forbidden: exceeded quota"),
       true},
      {"forbidden", status_error(403, "Forbidden", "no"), false},
      {"name resolution", errors::Error("Get \"https://x/api\": Could not resolve host: x"), true},
      {"refused", errors::Error("Get \"https://x/api\": Failed to connect to x port 443"), true},
      {"reset", errors::Error("read tcp: connection reset by peer"), true},
      {"tls timeout", errors::Error("net/http: TLS handshake timeout"), true},
      {"goaway", errors::Error("http2: server sent GOAWAY and closed the connection"), true},
      {"plain", errors::Error("something else"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRetryableError(c.err), c.want) << c.err.message();
  }
}

// An update may be skipped when both hashes are equal and not empty and the health status is the
// same. Two empty hashes mean that nothing was hashed, so equality proves nothing and the update
// must go through.
TEST(SkipResourceUpdateTest, HashAndHealthRules) {
  // No health is a state of its own, distinct from any status: going from none to "Healthy" counts
  // as a change.
  auto info = [](std::string hash, std::optional<std::string> health) {
    ResourceInfo i;
    i.manifest_hash = std::move(hash);
    if (health) i.health = engine::health::HealthStatus{*health, "any"};
    return i;
  };
  struct Case {
    std::string name;
    ResourceInfo old_info, new_info;
    bool skip;
  };
  // Differs from its counterpart in the health message alone, which must not prevent the skip.
  ResourceInfo progressing_other_message = info("h", "Progressing");
  progressing_other_message.health->message = "other";
  std::vector<Case> cases = {
      {"same hash, same health", info("h", "Progressing"), progressing_other_message, true},
      {"same hash, no health", info("h", std::nullopt), info("h", std::nullopt), true},
      {"health changed", info("h", "Progressing"), info("h", "Healthy"), false},
      {"health appeared", info("h", std::nullopt), info("h", "Healthy"), false},
      {"hash changed", info("h", std::nullopt), info("g", std::nullopt), false},
      {"no hashes", info("", std::nullopt), info("", std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipResourceUpdate(&c.old_info, &c.new_info), c.skip);
  }
  // Without earlier information there is nothing to compare with, so the update is not skipped.
  ResourceInfo any = info("h", std::nullopt);
  EXPECT_FALSE(skipResourceUpdate(nullptr, &any));
}

// ---- Against the fake API servers --------------------------------------------------------------

TEST(LiveStateCacheTest, ConcurrentFirstRequestsShareOneClusterCache) {
  Env env;
  auto live = env.New(&env.shards);
  // Clusters enter the cache on request, so the list is empty until the first one.
  EXPECT_TRUE(live->GetClustersInfo().empty());
  std::vector<std::future<errors::Result<std::shared_ptr<engine::cache::ClusterCache>>>> got;
  // The async policy forces real threads. With a deferred one the calls would run one after
  // another inside get() and would never compete for the first creation.
  for (int i = 0; i < 4; ++i) {
    got.push_back(
        std::async(std::launch::async, [&] { return live->GetClusterCache(env.cluster); }));
  }
  std::shared_ptr<engine::cache::ClusterCache> first;
  for (auto& f : got) {
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().message();
    // The first result becomes the reference, and pointer equality then shows that all four
    // callers were given the same object.
    if (!first) first = *c;
    EXPECT_EQ(first, *c);
  }
  auto infos = live->GetClustersInfo();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].server, env.cluster.server);
  EXPECT_TRUE(infos[0].last_cache_sync_time.has_value());

  auto versions = live->GetVersionsInfo(env.cluster);
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_FALSE(versions->first.empty());
  EXPECT_FALSE(versions->second.empty());
  auto namespaced = live->IsNamespaced(env.cluster, {"apps", "Deployment"});
  ASSERT_TRUE(namespaced);
  EXPECT_TRUE(*namespaced);
}

TEST(LiveStateCacheTest, RefusesClustersThisShardDoesNotHandle) {
  Env env;
  sharding::ClusterSharding two(0, 2, "legacy");
  // The shard must be set before Init, which receives a copy of the cluster. Shard 1 is not the
  // one this sharding handles, so the request below is refused.
  env.cluster.shard = 1;
  two.Init({env.cluster}, {});
  auto live = env.New(&two);
  auto got = live->GetClusterCache(env.cluster);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "error getting cluster: controller is configured to ignore cluster " + env.cluster.server);
  // A refused cluster leaves no entry behind.
  EXPECT_TRUE(live->GetClustersInfo().empty());

  // A null sharding refuses clusters as well, with a different reason. GetVersionsInfo puts its
  // own prefix before the error of the lookup, hence the nested message.
  auto unsharded = env.New(nullptr);
  auto versions = unsharded->GetVersionsInfo(env.cluster);
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().message(), "failed to get cluster info for \"" + env.cluster.server +
                                            "\": error getting cluster: unable to handle cluster " +
                                            env.cluster.server +
                                            ": cluster sharding is not configured");
}

TEST(LiveStateCacheTest, UnreachableClusterKeepsItsSyncError) {
  Env env;
  // A loopback port where no server is expected, so that connecting fails without leaving the
  // machine.
  env.cluster.server = "http://127.0.0.1:1";
  auto live = env.New(&env.shards);
  auto first = live->GetVersionsInfo(env.cluster);
  ASSERT_FALSE(first);
  // Just the prefix is compared, since the rest comes from the failed connection. The second
  // request must then repeat the whole text.
  EXPECT_TRUE(first.error().message().starts_with(
      "failed to get cluster info for \"http://127.0.0.1:1\": error synchronizing cache state : "))
      << first.error().message();
  auto second = live->GetVersionsInfo(env.cluster);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
}

TEST(LiveStateCacheTest, UpdateHandlerReportsTheApplicationsAChangeConcerns) {
  Env env;
  auto& api = env.destination.api();
  // Create returns the stored object, which is then passed on as the owner, so parents have to be
  // created before their children. The Deployment and the Service are tracked; the ReplicaSet and
  // the Pod belong to "guestbook" through ownership alone, and "loose" belongs to nothing.
  auto deploy = api.Create(Tracked(Obj("apps/v1", "Deployment", "prod", "web"), "guestbook"));
  auto rs = api.Create(Owned(Obj("apps/v1", "ReplicaSet", "prod", "web-1"), deploy));
  api.Create(Owned(Obj("v1", "Pod", "prod", "web-1-a"), rs));
  api.Create(Obj("v1", "ConfigMap", "prod", "loose"));
  api.Create(Tracked(Obj("v1", "Service", "prod", "ep"), "guestbook"));
  auto live = env.New(&env.shards);
  ASSERT_TRUE(live->GetClusterCache(env.cluster));

  // What the cache holds: the application only on the root; the manifest only of the root.
  std::map<std::string, std::pair<std::string, bool>> held;  // name -> app, manifest kept
  ASSERT_TRUE(live->IterateResources(env.cluster, [&](const Resource& r, const ResourceInfo& i) {
    held[r.ref.name] = {i.app_name, r.resource != nullptr};
  }));
  EXPECT_EQ(held["web"], std::make_pair(std::string("guestbook"), true));
  EXPECT_EQ(held["web-1"], std::make_pair(std::string(), false));
  EXPECT_EQ(held["loose"], std::make_pair(std::string(), false));

  // Managed objects are those that carry the tracking themselves, so the ReplicaSet and the Pod
  // are not among them although they belong to the same application.
  auto managed = live->GetManagedLiveObjs(env.cluster,
                                          [] {
                                            v1alpha1::Application app;
                                            app.metadata.name = "guestbook";
                                            app.metadata.namespace_ = testing::kNs;
                                            return app;
                                          }(),
                                          {});
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(managed->size(), 2u);  // the Deployment and the Service
  EXPECT_TRUE(managed->contains(ResourceKey{"apps", "Deployment", "prod", "web"}));

  // The walk visits a parent before its children and passes the application down, so "web-1" and
  // "web-1-a" arrive with "guestbook" although the cache holds no name for them.
  std::vector<std::string> walked;
  ASSERT_TRUE(
      live->IterateHierarchyV2(env.cluster, {ResourceKey{"apps", "Deployment", "prod", "web"}},
                               [&](const v1alpha1::ResourceNode& n, const std::string& app) {
                                 walked.push_back(n.resource_ref.name + "@" + app);
                                 return true;
                               }));
  EXPECT_EQ(walked,
            (std::vector<std::string>{"web@guestbook", "web-1@guestbook", "web-1-a@guestbook"}));
  // Top level means without an owner: "loose" qualifies although untracked, "web-1" does not.
  auto top = live->GetNamespaceTopLevelResources(env.cluster, "prod");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->contains(ResourceKey{"", "ConfigMap", "prod", "loose"}));
  EXPECT_FALSE(top->contains(ResourceKey{"apps", "ReplicaSet", "prod", "web-1"}));

  // ASSERT_TRUE returns from the enclosing function, here the lambda, so a failed patch is
  // recorded but the test goes on to its wait.
  auto touch = [&](const kube::GroupVersionResource& gvr, const std::string& name,
                   const json& patch) {
    auto st = env.Client(gvr, "prod").Patch(env.ctx, name, kube::PatchType::kMerge, patch.dump());
    ASSERT_TRUE(st) << st.error().message();
  };
  struct Case {
    std::string name;
    kube::GroupVersionResource gvr;
    json patch;
    // Maps each application to tell to whether the changed resource is managed by it directly:
    // false for the Pod, reached through its owners, and true for the Deployment. An empty map
    // still means a handler call, which is what lets the wait for "loose" end.
    std::map<std::string, bool> want;
  };
  std::vector<Case> cases = {
      {"web-1-a",
       kube::kPods,
       {{"metadata", {{"annotations", {{"x", "1"}}}}}},
       {{"guestbook", false}}},
      {"web",
       kube::kDeployments,
       {{"metadata", {{"annotations", {{"x", "1"}}}}}},
       {{"guestbook", true}}},
      {"loose", kube::kConfigMaps, {{"data", {{"k", "v"}}}}, {}},
      // Moves the Deployment to another application: both are told.
      {"web",
       kube::kDeployments,
       {{"metadata", {{"labels", {{"app.kubernetes.io/instance", "other"}}}}}},
       {{"guestbook", true}, {"other", true}}},
  };
  // Endpoints belong to their Service's application, yet never requeue it.
  env.updates.Clear();
  ASSERT_TRUE(env.Client({"", "v1", "endpoints"}, "prod")
                  .Create(env.ctx, Obj("v1", "Endpoints", "prod", "ep")));
  ASSERT_TRUE(WaitUntil([&] { return !env.updates.Of("ep").empty(); }));
  // The Service has the same name and the recorder is queried by name, so the kind shows that the
  // report concerns the Endpoints.
  EXPECT_EQ(env.updates.Of("ep").front().kind, "Endpoints");
  EXPECT_TRUE(env.updates.Of("ep").front().apps.empty());

  // The cases share one cluster and their order matters: the last one relabels "web", after which
  // its Pod would no longer resolve to "guestbook".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.patch.dump());
    // Clearing has to come before the patch. The other way round, a fast report could be wiped out
    // and the wait would run into its timeout.
    env.updates.Clear();
    touch(c.gvr, c.name, c.patch);
    ASSERT_TRUE(WaitUntil([&] { return !env.updates.Of(c.name).empty(); }));
    EXPECT_EQ(env.updates.Of(c.name).front().apps, c.want);
  }
}

TEST(LiveStateCacheTest, IgnoredResourceUpdatesAreNotReported) {
  // The customization keeps /data/noise out of the manifest hash of ConfigMaps, so changing noise
  // from "0" to "1" leaves the hash as it was, while adding the key "real" changes it.
  Env env({{"application.resourceTrackingMethod", "label"},
           {"resource.ignoreResourceUpdatesEnabled", "true"},
           {"resource.customizations.ignoreResourceUpdates.ConfigMap",
            "jsonPointers:\n- /data/noise\n"}});
  auto& api = env.destination.api();
  api.Create(
      Tracked(Obj("v1", "ConfigMap", "prod", "cm", {{"data", {{"noise", "0"}}}}), "guestbook"));
  api.Create(Obj(
      "v1", "ConfigMap", "prod", "marked",
      {{"metadata", {{"annotations", {{"zuzure.redodire.re/ignore-resource-updates", "true"}}}}}}));
  api.Create(Obj(
      "v1", "ConfigMap", "prod", "unmarked",
      {{"metadata", {{"annotations", {{"zuzure.redodire.re/ignore-resource-updates", "yes"}}}}}}));
  auto live = env.New(&env.shards);
  ASSERT_TRUE(live->GetClusterCache(env.cluster));
  std::map<std::string, std::string> hashes;
  ASSERT_TRUE(live->IterateResources(env.cluster, [&](const Resource& r, const ResourceInfo& i) {
    hashes[r.ref.name] = i.manifest_hash;
  }));
  // A hash is made for "cm" because it is tracked and for "marked" because its annotation says
  // "true". The value "yes" does not count, so "unmarked" gets none and its updates cannot be
  // skipped by hash.
  EXPECT_FALSE(hashes["cm"].empty());
  EXPECT_FALSE(hashes["marked"].empty());
  EXPECT_TRUE(hashes["unmarked"].empty());

  auto cms = env.Client(kube::kConfigMaps, "prod");
  // A change of an ignored field only: nobody is told. A later real change is reported; its
  // report also proves the first change had been processed.
  ASSERT_TRUE(cms.Patch(env.ctx, "cm", kube::PatchType::kMerge, R"({"data":{"noise":"1"}})"));
  ASSERT_TRUE(cms.Patch(env.ctx, "cm", kube::PatchType::kMerge, R"({"data":{"real":"1"}})"));
  ASSERT_TRUE(WaitUntil([&] { return !env.updates.Of("cm").empty(); }));
  EXPECT_EQ(env.updates.Of("cm").size(), 1u);
  EXPECT_EQ(env.updates.Of("cm")[0].apps, (std::map<std::string, bool>{{"guestbook", true}}));
}

// Changes made by a real client reach the cache through its watches.
TEST(LiveStateCacheTest, FollowsChangesMadeWithKubectl) {
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  Env env;
  auto live = env.New(&env.shards);
  ASSERT_TRUE(live->GetClusterCache(env.cluster));
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.metadata.namespace_ = testing::kNs;
  auto managed = [&] {
    auto got = live->GetManagedLiveObjs(env.cluster, app, {});
    // A failed lookup yields 999, a size that matches neither the 0 nor the 1 expected below, so
    // an error cannot pass for an empty result.
    return got ? got->size() : size_t{999};
  };
  EXPECT_EQ(managed(), 0u);

  const std::string manifest = R"(
apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
  namespace: default
  labels:
    app.kubernetes.io/instance: guestbook
data:
  k: v
)";
  auto run = fakekube::RunKubectl(env.destination, "apply -f -", manifest);
  // Stops here when kubectl fails, with its output, instead of waiting for a change that will not
  // come.
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(WaitUntil([&] { return managed() == 1; }));
  // The cache content and the handler call are observed separately, so having seen the object in
  // the cache does not yet prove that its report was recorded.
  ASSERT_TRUE(WaitUntil([&] { return !env.updates.Of("settings").empty(); }));
  EXPECT_EQ(env.updates.Of("settings")[0].apps, (std::map<std::string, bool>{{"guestbook", true}}));

  run = fakekube::RunKubectl(env.destination, "delete configmap settings -n default");
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(WaitUntil([&] { return managed() == 0; }));
}

}  // namespace
}  // namespace vuvedu::controller::cache
