/*
 * Drives the cluster cache against a fake API server and checks what a caller can observe: the
 * records it returns, the handlers it calls, its errors and the requests it sends. A typical test
 * puts objects on the server, builds a cache with the fixture's New and calls EnsureSynced, which
 * lists what exists at that point. Later changes reach the cache through watches on other threads,
 * so the tests poll for them instead of reading once. Counts from the server's request log tell
 * answers out of the cache from answers that needed the server. The closing test needs no server
 * and exercises the weighted semaphore alone.
 */
#include "engine/pkg/cache/cluster.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "platform/kube/status.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/scripts.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::cache {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a minimal object and applies `extra` last as a JSON merge patch: nested objects are
// merged, while arrays are replaced whole. An `extra` of {"metadata": {"annotations": ...}}
// therefore keeps the name and namespace set here. An empty `ns` leaves the namespace field out,
// as for cluster-scoped objects such as Namespace.
json Obj(const std::string& api, const std::string& kind, const std::string& ns,
         const std::string& name, json extra = json::object()) {
  json o = {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  o.merge_patch(extra);
  return o;
}

// `owner` must already carry a uid, so pass the object that Create returned and not the one built
// by Obj. References that `o` had before are replaced, and `o` is a copy, so the caller has to
// send the result to the server itself.
json Owned(json o, const json& owner) {
  o["metadata"]["ownerReferences"] = json::array({{{"apiVersion", owner["apiVersion"]},
                                                   {"kind", owner["kind"]},
                                                   {"name", owner["metadata"]["name"]},
                                                   {"uid", owner["metadata"]["uid"]}}});
  return o;
}

// Runs `cond` on the calling thread, with the first check before any sleep, so a condition that
// already holds costs no delay. Returns false after 6000 failed checks with 10 ms between them;
// callers wrap it in an assertion to turn that into a test failure.
bool WaitUntil(const std::function<bool()>& cond) {
  // Up to 60 s: the machine may be loaded, and the thread sanitizer slows everything down.
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// gtest builds a new fixture for each test, so request counts, objects and log text never carry
// over from one test to the next. Within one test they do add up, which matters to the tests that
// loop over cases.
class ClusterCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured text is printed when some assertions fail, and the paging test also counts the
    // retry lines in it.
    logger_.SetOutput(&log_);
    logger_.SetLevel(log::Level::kInfo);
  }
  std::shared_ptr<ClusterCache> New(std::vector<UpdateSettingsFunc> options = {}) {
    // `options` is a copy, so these additions don't end up in the vector of a test's case table.
    options.push_back(SetLogr(log::NewServiceLoggerAdapter(logger_)));
    options.push_back(SetPopulateResourceInfoHandler([](const json&, bool) {
      return PopulatedInfo{{}, true};
    }));
    return NewClusterCache(server_.RestConfig(), options);
  }
  // Deletes through the API, as a client would.
  void Delete(const vuvedu::kube::GroupVersionResource& resource, const std::string& ns,
              const std::string& name) {
    auto client = vuvedu::kube::DynamicClient::New(server_.RestConfig());
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
    // on with its next line.
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Resource(resource).Namespace(ns).Delete(context::Context(), name));
  }
  // Matches by substring over the whole log so far. "GET /api/v1/configmaps" leaves out the
  // entries that start with WATCH, and a test that wants the requests of one step takes the count
  // before it and compares afterwards.
  size_t Requests(const std::string& fragment) {
    size_t n = 0;
    for (const auto& r : server_.api().RequestLog())
      if (r.find(fragment) != std::string::npos) ++n;
    return n;
  }

  fakekube::Server server_;
  log::Logger logger_;
  std::ostringstream log_;
};

TEST_F(ClusterCacheTest, SyncsOnceForConcurrentCallersAndFollowsWatches) {
  // Each object returned by Create carries the uid that the next one refers to, giving the chain
  // web, web-1, web-1-a that the walk below follows.
  auto deploy = server_.api().Create(Obj("apps/v1", "Deployment", "prod", "web"));
  auto rs = server_.api().Create(Owned(Obj("apps/v1", "ReplicaSet", "prod", "web-1"), deploy));
  server_.api().Create(Owned(Obj("v1", "Pod", "prod", "web-1-a"), rs));
  auto cache = New({SetListPageSize(1)});
  std::vector<std::thread> callers;
  std::atomic<int> failures = 0;
  // The callers race for the first sync. Failures are counted in an atomic and checked on the main
  // thread after the joins.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (!cache->EnsureSynced()) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0) << log_.str();
  // A full sync asks for the server version once, so a single request shows that the four callers
  // shared one sync.
  EXPECT_EQ(Requests("/version"), 1u);

  std::vector<std::string> walked;
  // Returning true lets the walk continue to the children. The expected order has each parent
  // ahead of its child.
  cache->IterateHierarchyV2({kube::NewResourceKey("apps", "Deployment", "prod", "web")},
                            [&](const Resource& r, const NamespaceResources&) {
                              walked.push_back(r.ref.name);
                              return true;
                            });
  EXPECT_EQ(walked, (std::vector<std::string>{"web", "web-1", "web-1-a"}));

  // The handler runs on the cache's tasks while the test thread reads the vector at the end, so
  // both sides take `mu`.
  std::vector<std::string> updates;
  std::mutex mu;
  cache->OnResourceUpdated([&](const Resource* n, const Resource* o, const NamespaceResources*) {
    std::lock_guard g(mu);
    // Records an update as "new/old" with "-" for a null side: an added cm gives "cm/-", a change
    // "cm/cm" and a removal "-/cm".
    updates.push_back((n ? n->ref.name : "-") + std::string("/") + (o ? o->ref.name : "-"));
  });
  server_.api().Create(Obj("v1", "ConfigMap", "prod", "cm"));
  // Three objects were there at the sync and the ConfigMap makes four. Each later wait raises the
  // expected size by one for the object just created.
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("prod").size() == 4; }));
  // A modified Endpoints is not applied; added ones are.
  server_.api().Create(Obj("v1", "Endpoints", "prod", "svc"));
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("prod").size() == 5; }));
  auto ep =
      cache->FindResources("prod", {[](const Resource& r) { return r.ref.kind == "Endpoints"; }});
  ASSERT_EQ(ep.size(), 1u);
  // The Endpoints object was created without owner references, so this one was inferred by the
  // cache.
  EXPECT_EQ(ep.begin()->second->owner_refs.at(0).kind, "Service");
  auto before = ep.begin()->second->resource_version;
  auto live = server_.api().List("endpoints").at(0);
  live["subsets"] = json::array();
  server_.api().Update(live);
  // An ignored update leaves nothing to wait for, so another ConfigMap is created to give the test
  // a visible change before it compares the Endpoints version.
  server_.api().Create(Obj("v1", "ConfigMap", "prod", "cm2"));
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("prod").size() == 6; }));
  ep = cache->FindResources("prod", {[](const Resource& r) { return r.ref.kind == "Endpoints"; }});
  EXPECT_EQ(ep.begin()->second->resource_version, before);
  std::lock_guard g(mu);
  // The addition must have been reported exactly once. An applied modification would have been
  // recorded as "svc/svc" and would have changed the resource version compared above.
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "svc/-"), 1);
}

TEST_F(ClusterCacheTest, FailedSyncIsReturnedUntilTheRetryTimeout) {
  // Returning nullopt leaves a request to the server's normal handling, so only the version
  // request fails.
  server_.api().AddReactor([](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.path == "/version") return fakekube::Response{.status = 500};
    return std::nullopt;
  });
  // With an hour as the retry timeout, the second call is sure to fall inside it and must return
  // the stored error without another request.
  auto cache = New({SetClusterSyncRetryTimeout(1h)});
  auto first = cache->EnsureSynced();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("failed to get server version"), std::string::npos);
  EXPECT_FALSE(cache->EnsureSynced());
  EXPECT_EQ(Requests("/version"), 1u);
  // Invalidate drops the stored failure, so the next call syncs again at once although the hour
  // has not passed. The count of two version requests shows it.
  cache->Invalidate();
  EXPECT_FALSE(cache->EnsureSynced());
  EXPECT_EQ(Requests("/version"), 2u);
}

TEST_F(ClusterCacheTest, ForbiddenKindsByRBACMode) {
  server_.api().Create(Obj("v1", "ConfigMap", "prod", "cm"));
  // The reactor refuses only the Secret list. The ConfigMap list still works, which lets the test
  // tell a sync that skips one kind from a sync that fails.
  server_.api().AddReactor(
      fakekube::FailRequests("GET", "/api/v1/secrets", vuvedu::kube::reason::kForbidden));
  std::atomic<int> review = 0;  // 0: denied, 1: allowed, 2: the review itself fails
  server_.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (review == 2 && r.path.ends_with("/selfsubjectaccessreviews"))
      return fakekube::Response{.status = 500, .body = "{}"};
    return std::nullopt;
  });
  // Access is denied for Secrets alone, and only while `review` is not 1. A review that names no
  // resource reads as "" here and is allowed.
  fakekube::ScriptAccessReviews(server_.api(), [&](const json& attrs) {
    return review == 1 || attrs.value("resource", "") != "secrets";
  });
  struct Case {
    int mode;
    int review;
    std::string error;  // empty: the sync succeeds without Secrets
  };
  // Mode 0 fails on the refused list, and mode 1 leaves the kind out without asking. Mode 2 asks
  // first: a denied review leaves the kind out, an allowed one means the refusal has some other
  // cause and fails the sync, and a review that itself fails is reported as a permission check
  // error.
  for (const auto& c : std::vector<Case>{
           {0, 0, "failed to load initial state of resource Secret"},
           {3, 0, "failed to load initial state of resource Secret"},  // unknown mode: 0
           {1, 0, ""},
           {2, 0, ""},
           {2, 1, "failed to load initial state of resource Secret"},
           {2, 2, "failed to check permissions for resource Secret"},
       }) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " review " << c.review);
    review = c.review;
    // The log spans all the cases, so the count is taken before this case's sync and compared with
    // the one after it.
    size_t reviews = Requests("/selfsubjectaccessreviews");
    auto cache = New({SetRespectRBAC(c.mode)});
    auto st = cache->EnsureSynced();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    } else {
      ASSERT_TRUE(st) << st.error().message();
      // This checks that the result holds an error, since a kind left out of the sync is unknown
      // to the cache. The next line dereferences its result to check the boolean inside.
      EXPECT_FALSE(cache->IsNamespaced({"", "Secret"}));
      EXPECT_TRUE(*cache->IsNamespaced({"", "ConfigMap"}));
    }
    // Only mode 2 asks the cluster.
    EXPECT_EQ(Requests("/selfsubjectaccessreviews") > reviews, c.mode == 2);
  }
}

TEST_F(ClusterCacheTest, PagedListsFetchAheadAndRetry) {
  for (int i = 0; i < 7; ++i)
    server_.api().Create(Obj("v1", "ConfigMap", "p", "cm" + std::to_string(i)));
  // Continued pages fail while `failures` lasts: with pages fetched ahead the failure comes
  // while the first page is still being visited.
  std::atomic<int> failures = 0;
  server_.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    // The decrement has to come last: short-circuiting lets only continued ConfigMap pages use up
    // a failure. fetch_sub returns the old value, so a counter of 2 fails the requests that see 2
    // and 1 and lets the one that sees 0 through.
    if (r.method != "GET" || r.path != "/api/v1/configmaps" || !r.query.contains("continue") ||
        failures.fetch_sub(1) <= 0)
      return std::nullopt;
    return fakekube::Response{.status = 500,
                              .body = R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                                      R"("reason":"InternalError","code":500})"};
  });
  struct Case {
    int32_t buffer;
    int32_t retries;  // SetRetryOptions's count; below 1 means 1
    int failures;
    bool ok;
    int tries;  // "try N/limit" lines logged
  };
  // Seven objects at two per page come as 2, 2, 2 and 1, so three pages are continued ones. With
  // limit 3 and two failures, the third try succeeds after two logged lines; with three failures
  // every try is used up and three lines are logged. A count of 0 still gives one try, and a limit
  // of one logs no such line.
  for (const auto& c : std::vector<Case>{{1, 1, 0, true, 0},
                                         {3, 1, 0, true, 0},
                                         {0, 1, 0, true, 0},
                                         {2, 0, 1, false, 0},
                                         {2, 3, 2, true, 2},
                                         {0, 3, 3, false, 3}}) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << " retries " << c.retries
                                    << " failures " << c.failures);
    // Emptied for each case, because the lines counted below must come from this sync alone.
    log_.str("");
    failures = c.failures;
    // The retry function accepts whatever error it gets, so the number of tries is bounded by the
    // count alone.
    auto cache = New({SetListPageSize(2), SetListPageBufferSize(c.buffer),
                      SetRetryOptions(c.retries, true, [](const errors::Error&) { return true; })});
    auto st = cache->EnsureSynced();
    ASSERT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
    if (c.ok)
      EXPECT_EQ(cache->FindResources("p").size(), 7u);
    else
      EXPECT_NE(st.error().message().find("failed to list resources"), std::string::npos);
    auto text = log_.str();
    int tries = 0;
    // The increment steps past the start of the last hit; without it, find would return the same
    // position forever.
    for (size_t at = 0; (at = text.find("Error while listing resources", at)) != std::string::npos;
         ++at)
      ++tries;
    EXPECT_EQ(tries, c.tries) << text;
  }
}

TEST_F(ClusterCacheTest, WatchesRestartOnTheResyncTimer) {
  server_.api().Create(Obj("v1", "ConfigMap", "r", "cm"));
  // A timeout of 200 ms must bring repeated lists, while 0 turns the timer off and must not be
  // taken as "expire at once".
  for (auto [timeout, relists] : {std::pair{200ms, true}, std::pair{0ms, false}}) {
    SCOPED_TRACE(timeout.count());
    auto cache = New({SetWatchResyncTimeout(timeout)});
    size_t lists = Requests("GET /api/v1/configmaps");
    ASSERT_TRUE(cache->EnsureSynced());
    if (relists) {
      // The first list and two restarts (each 1 s after the timer ended the watch).
      EXPECT_TRUE(WaitUntil([&] { return Requests("GET /api/v1/configmaps") >= lists + 3; }));
    } else {
      // Longer than the one second pause before a restart, so a timer that wrongly fired at 0
      // would show up as a second list.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(Requests("GET /api/v1/configmaps"), lists + 1);
    }
    // Listing the kind again replaces its records, so the object is neither lost nor doubled.
    EXPECT_EQ(cache->FindResources("r").size(), 1u);
  }
}

TEST_F(ClusterCacheTest, InferredOwners) {
  json sts = Obj("apps/v1", "StatefulSet", "db", "web",
                 {{"spec", {{"volumeClaimTemplates", {{{"metadata", {{"name", "data"}}}}}}}}});
  // The template "data" and the name "web" give the claim prefix "data-web". data-web-0 and
  // data-web-12 match it with an ordinal, data-web has none and data-web-x ends in no number.
  // mydata-web-0 matches too, because its stem "mydata-web" ends with the prefix.
  for (std::string name : {"data-web-0", "data-web-12", "data-web", "data-web-x", "mydata-web-0"})
    server_.api().Create(Obj("v1", "PersistentVolumeClaim", "db", name));
  sts = server_.api().Create(sts);
  server_.api().Create(Obj("v1", "Secret", "db", "tok",
                           {{"type", "kubernetes.io/service-account-token"},
                            {"metadata",
                             {{"annotations",
                               {{"kubernetes.io/service-account.name", "sa"},
                                {"kubernetes.io/service-account.uid", "sa-uid"}}}}}}));
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced()) << log_.str();
  auto children =
      cache->FindResources("db", {[](const Resource& r) {
                             return r.ref.kind == "PersistentVolumeClaim" && !r.owner_refs.empty();
                           }});
  std::set<std::string> names;
  for (auto& [k, r] : children) names.insert(k.name);
  EXPECT_EQ(names, (std::set<std::string>{"data-web-0", "data-web-12", "mydata-web-0"}));
  auto secret =
      cache->FindResources("db", {[](const Resource& r) { return r.ref.kind == "Secret"; }});
  ASSERT_EQ(secret.size(), 1u);
  // The uid comes from the Secret's annotation. No ServiceAccount was created, so the link does
  // not depend on the owner being in the cache.
  EXPECT_EQ(secret.begin()->second->owner_refs.at(0).uid, "sa-uid");
  // Names of the claims that have an owner at this moment. It asks the cache anew on each call,
  // which lets WaitUntil poll it.
  auto linked = [&] {
    std::set<std::string> out;
    for (auto& [k, r] : cache->FindResources("db", {[](const Resource& r) {
                                               return r.ref.kind == "PersistentVolumeClaim" &&
                                                      !r.owner_refs.empty();
                                             }}))
      out.insert(k.name);
    return out;
  };
  // A claim stored after its StatefulSet is linked as well; a StatefulSet whose templates
  // change takes its claims along.
  server_.api().Create(Obj("v1", "PersistentVolumeClaim", "db", "data-web-3"));
  ASSERT_TRUE(WaitUntil([&] { return linked().contains("data-web-3"); }));
  sts["spec"]["volumeClaimTemplates"] =
      json::array({{{"metadata", {{"name", "data"}}}}, {{"metadata", {{"name", "logs"}}}}});
  server_.api().Create(Obj("v1", "PersistentVolumeClaim", "db", "logs-web-0"));
  sts = server_.api().Update(sts);
  // The five are data-web-0, data-web-12, mydata-web-0, data-web-3 and the new logs-web-0.
  ASSERT_TRUE(WaitUntil([&] { return linked().size() == 5; }))
      << ::testing::PrintToString(linked());
  // With the "data" template gone, the four claims matched by "data-web" must lose their owner,
  // while logs-web-0 keeps its own through "logs-web".
  sts["spec"]["volumeClaimTemplates"] = json::array({{{"metadata", {{"name", "logs"}}}}});
  sts = server_.api().Update(sts);
  ASSERT_TRUE(WaitUntil([&] { return linked() == std::set<std::string>{"logs-web-0"}; }))
      << ::testing::PrintToString(linked());
  // Removing the StatefulSet unlinks every claim.
  Delete({"apps", "v1", "statefulsets"}, "db", "web");
  ASSERT_TRUE(WaitUntil([&] {
    return cache
        ->FindResources("db", {[](const Resource& r) {
                          return r.ref.kind == "PersistentVolumeClaim" && !r.owner_refs.empty();
                        }})
        .empty();
  }));
}

TEST_F(ClusterCacheTest, ManagedLiveObjects) {
  server_.api().Create(Obj("v1", "ConfigMap", "prod", "managed"));
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced());
  size_t gets = Requests("GET");
  // The predicate rejects every resource, so what comes back is there only because a target names
  // it. The absent target is simply left out of the map and is no error.
  auto out = cache->GetManagedLiveObjs(
      {Obj("v1", "ConfigMap", "prod", "managed"), Obj("v1", "ConfigMap", "prod", "absent")},
      [](const Resource&) { return false; });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 1u);
  EXPECT_TRUE(out->contains(kube::NewResourceKey("", "ConfigMap", "prod", "managed")));
  EXPECT_EQ(Requests("GET"), gets);  // watched kinds are answered from the cache

  // In a cache limited to some namespaces, a target elsewhere is refused with an error. Leaving it
  // out of the result would look the same as an object that does not exist.
  auto ns = New({SetNamespaces({"prod"})});
  auto err = ns->GetManagedLiveObjs({Obj("v1", "ConfigMap", "other", "x")},
                                    [](const Resource&) { return true; });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "namespace \"other\" for ConfigMap \"x\" is not managed");
}

// Leaves ConfigMaps out of the cache, so that they are read from the server.
class noConfigMaps : public kubectl::ResourceFilter {
 public:
  bool IsExcludedResource(const std::string& group, const std::string& kind,
                          const std::string&) const override {
    // The core group has an empty name, so a ConfigMap kind from another group would stay in the
    // cache.
    return group.empty() && kind == "ConfigMap";
  }
};

TEST_F(ClusterCacheTest, ManagedLiveObjectsReadFromTheServer) {
  server_.api().Create(Obj("v1", "Namespace", "", "prod"));
  server_.api().Create(Obj("v1", "ConfigMap", "prod", "unwatched"));
  // Both versions are served, and the object below is created as v1. The last case can therefore
  // ask for it as v2, a version the server can answer.
  server_.api().Create(
      json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"kind":"Widget","plural":"widgets","singular":"widget"},
      "versions":[{"name":"v1","served":true,"storage":true},{"name":"v2","served":true}]}})"));
  server_.api().Create(Obj("example.com/v1", "Widget", "prod", "w"));
  auto unwatched = [] { return SetSettings({nullptr, std::make_shared<noConfigMaps>()}); };
  struct Case {
    std::string name;
    std::vector<UpdateSettingsFunc> options;
    json target;
    std::string error;        // expected failure, if any
    std::string api_version;  // of the object returned; empty when none is
    bool cached;              // whether the cache holds the target
    bool reads_server;
  };
  std::vector<Case> cases = {
      {"cluster level in namespaced mode",
       {SetNamespaces({"prod"})},
       Obj("v1", "Namespace", "", "prod"),
       "cluster level Namespace \"prod\" can not be managed when in namespaced mode",
       "",
       false,
       false},
      {"cluster level with cluster resources",
       {SetNamespaces({"prod"}), SetClusterResources(true)},
       Obj("v1", "Namespace", "", "prod"),
       "",
       "v1",
       true,
       false},
      {"unwatched kind",
       {unwatched()},
       Obj("v1", "ConfigMap", "prod", "unwatched"),
       "",
       "v1",
       false,
       true},
      {"unwatched kind, absent",
       {unwatched()},
       Obj("v1", "ConfigMap", "prod", "absent"),
       "",
       "",
       false,
       true},
      // No conversion is known for custom kinds: the object is read again at the target's
      // version.
      {"conversion fails",
       {},
       Obj("example.com/v2", "Widget", "prod", "w"),
       "",
       "example.com/v2",
       true,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = New(c.options);
    ASSERT_TRUE(cache->EnsureSynced());
    auto key = kube::GetResourceKey(c.target);
    // Checks the starting point of the case: whether the cache could answer at all. Without it, a
    // server read might be explained by an object that never got into the cache.
    EXPECT_EQ(cache->FindResources(key.namespace_).contains(key), c.cached);
    // Taken after the sync, whose lists are GET requests as well, so the comparison at the end
    // concerns the lookup alone.
    size_t gets = Requests("GET");
    auto out = cache->GetManagedLiveObjs({c.target}, [](const Resource&) { return false; });
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    // An absent object gives an empty map and success, both when the cache knows the kind and when
    // the server had to be asked.
    ASSERT_EQ(out->size(), c.api_version.empty() ? 0u : 1u);
    if (!c.api_version.empty()) {
      EXPECT_EQ(out->at(key).value("apiVersion", ""), c.api_version);
    }
    EXPECT_EQ(Requests("GET") > gets, c.reads_server);
  }
}

// Objects as a cluster may hand them out: YAML's `name: 2024` is a number, and any field may
// have another type than expected. Such fields read as empty; the sync goes on.
TEST_F(ClusterCacheTest, FieldsOfAnotherTypeReadAsEmpty) {
  struct Case {
    std::string name;
    std::string path;    // of the list that answers with the object
    std::string object;  // placed in a namespace of its own
    std::string ref_name;
    std::vector<std::string> owners;  // "kind/name/uid" of its owner references
  };
  std::vector<Case> cases = {
      {"number for a name",
       "/api/v1/configmaps",
       R"({"apiVersion": "v1", "kind": "ConfigMap",
           "metadata": {"name": 2024, "resourceVersion": 7, "creationTimestamp": 5}})",
       "",
       {}},
      {"owner references of other types",
       "/api/v1/configmaps",
       R"({"apiVersion": 1, "kind": "ConfigMap",
           "metadata": {"name": "owned", "ownerReferences": [5, {"apiVersion": "v1",
             "kind": "ConfigMap", "name": 7, "uid": "u", "controller": "yes"}]}})",
       "owned",
       {"ConfigMap//u"}},
      {"token secret with annotations of other types",
       "/api/v1/secrets",
       R"({"apiVersion": "v1", "kind": "Secret", "type": "kubernetes.io/service-account-token",
           "metadata": {"name": "tok", "annotations": {"kubernetes.io/service-account.name": 1,
             "kubernetes.io/service-account.uid": 2}}})",
       "tok",
       {}},
      {"claim templates of other types",
       "/apis/apps/v1/statefulsets",
       R"({"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "web"},
           "spec": {"volumeClaimTemplates": [3, {"metadata": {"name": 5}}]}})",
       "web",
       {}},
  };
  std::map<std::string, json> lists;
  std::vector<std::string> kinds;
  for (size_t i = 0; i < cases.size(); ++i) {
    json object = json::parse(cases[i].object);
    // A namespace per case lets the test find the object even when its name reads as empty. It
    // also keeps apart the two ConfigMap cases, which share one list.
    object["metadata"]["namespace"] = "odd-" + std::to_string(i);
    kinds.push_back(object["kind"]);
    json& list = lists[cases[i].path];
    // The list's own metadata has wrong types too. The numeric "continue" has to read as empty, so
    // that the listing ends with this page.
    if (list.is_null()) list = {{"metadata", {{"resourceVersion", 12}, {"continue", 3}}}};
    list["items"].push_back(std::move(object));
  }
  server_.api().AddReactor(
      [lists](const fakekube::Request& r) -> std::optional<fakekube::Response> {
        auto it = lists.find(r.path);
        // Only plain lists of the chosen paths are answered here. Watches go to the server, which
        // knows nothing of these objects.
        if (r.method != "GET" || r.query.contains("watch") || it == lists.end())
          return std::nullopt;
        return fakekube::Response{.body = it->second.dump()};
      });
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced()) << log_.str();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto found = cache->FindResources("odd-" + std::to_string(i));
    ASSERT_EQ(found.size(), 1u);
    const Resource& r = *found.begin()->second;
    EXPECT_EQ(r.ref.name, c.ref_name);
    EXPECT_EQ(r.ref.kind, kinds[i]);
    std::vector<std::string> owners;
    // In the owner case the entry 5 is no object and is skipped, while the second entry has a
    // number for its name, which reads as empty. That leaves one owner, written "ConfigMap//u".
    for (const auto& o : r.owner_refs) owners.push_back(o.kind + "/" + o.name + "/" + o.uid);
    EXPECT_EQ(owners, c.owners);
  }
  // A target whose apiVersion is a number is looked up as a kind of no group and version.
  json target = json::parse(
      R"({"apiVersion": 5, "kind": "ConfigMap", "metadata": {"name": "x", "namespace": "a"}})");
  auto out = cache->GetManagedLiveObjs({target}, [](const Resource&) { return false; });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
}

TEST_F(ClusterCacheTest, BatchModeAppliesEventsInBatches) {
  auto cache = New({SetBatchEventsProcessing(true), SetEventProcessingInterval(20ms)});
  // Added to from the handler on the cache's side and read by the test, hence atomic. It sums the
  // events of the batches, so the result does not depend on how twenty changes were split up.
  std::atomic<int> batched = 0;
  cache->OnProcessEventsHandler([&](std::chrono::nanoseconds, int n) { batched += n; });
  ASSERT_TRUE(cache->EnsureSynced());
  for (int i = 0; i < 20; ++i)
    server_.api().Create(Obj("v1", "ConfigMap", "b", "cm" + std::to_string(i)));
  // The handler hears of a batch after its objects are visible: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("b").size() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return batched.load() >= 20; })) << batched.load();
  // A new sync closes the queue under running watches without blocking them.
  cache->Invalidate();
  server_.api().Create(Obj("v1", "ConfigMap", "b", "late"));
  ASSERT_TRUE(cache->EnsureSynced());
  // Read without waiting: the late object must come from the new sync's list, which makes 20 + 1 =
  // 21.
  EXPECT_EQ(cache->FindResources("b").size(), 21u);
}

TEST_F(ClusterCacheTest, CRDEventsStartAndStopWatches) {
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced());
  auto client = server_.Client();
  context::Context ctx;
  json crd =
      json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"kind":"Widget","plural":"widgets","singular":"widget"},
      "versions":[{"name":"v1","served":true,"storage":true}]}})");
  ASSERT_TRUE(client->Resource(vuvedu::kube::kCustomResourceDefinitions).Create(ctx, crd));
  auto widgets = client->Resource({"example.com", "v1", "widgets"}).Namespace("default");
  // The kind becomes known only once the definition's event has been handled. Waiting for it here
  // makes sure that the Widget below meets a cache that knows its kind.
  ASSERT_TRUE(WaitUntil([&] {
    return cache->IsNamespaced({"example.com", "Widget"}).has_value();
  })) << log_.str();
  ASSERT_TRUE(widgets.Create(ctx, Obj("example.com/v1", "Widget", "default", "w")));
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("default").size() == 1; }));
  // Counts the entries instead of looking for one, so a definition handled twice would show as 2.
  auto count = [&] {
    int n = 0;
    for (const auto& a : cache->GetAPIResources()) n += a.group_kind.kind == "Widget";
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Deleting the definition removes its API entry; its objects go once the watch reports the
  // kind gone.
  ASSERT_TRUE(client->Resource(vuvedu::kube::kCustomResourceDefinitions)
                  .Delete(ctx, "widgets.example.com"));
  ASSERT_TRUE(WaitUntil([&] { return count() == 0; }));
}

TEST_F(ClusterCacheTest, HierarchyCyclesAndClusterScopedOwners) {
  auto a = server_.api().Create(Obj("v1", "ConfigMap", "ns", "a"));
  auto b = server_.api().Create(Owned(Obj("v1", "ConfigMap", "ns", "b"), a));
  // The first object now names the second as its owner and the reverse, a cycle that would keep a
  // walk going forever unless it remembers what it has visited. Each name is expected once.
  a = Owned(a, b);
  server_.api().Update(a);
  auto node = server_.api().Create(Obj("v1", "Namespace", "", "owner"));
  server_.api().Create(Owned(Obj("v1", "Secret", "other", "s"), node));
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced());
  std::vector<std::string> walked;
  auto collect = [&](const Resource& r, const NamespaceResources&) {
    walked.push_back(r.ref.name);
    return true;
  };
  cache->IterateHierarchyV2({kube::NewResourceKey("", "ConfigMap", "ns", "a")}, collect);
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b"}));
  walked.clear();
  cache->IterateHierarchyV2({kube::NewResourceKey("", "Namespace", "", "owner")}, collect);
  // The child is found although it lives in a namespace and its owner in none. The cluster-scoped
  // owner from which the walk starts is not itself reported.
  EXPECT_EQ(walked, (std::vector<std::string>{"s"}));
}

TEST_F(ClusterCacheTest, ExpiredWatchRelists) {
  server_.api().Create(Obj("v1", "ConfigMap", "x", "keep"));
  server_.api().Create(Obj("v1", "ConfigMap", "x", "gone"));
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced());
  std::atomic<int> removed = 0;
  // A null new record means a removal.
  cache->OnResourceUpdated([&](const Resource* n, const Resource*, const NamespaceResources*) {
    if (!n) ++removed;
  });
  // Deleted and then forgotten by the server's history while the watch is down: the watch
  // resumes from an expired version, ends, and the kind is listed again.
  ASSERT_TRUE(WaitUntil([&] { return Requests("WATCH /api/v1/configmaps") > 0; }));
  server_.api().EndWatches();
  auto client = server_.Client();
  ASSERT_TRUE(client->Resource(vuvedu::kube::kConfigMaps)
                  .Namespace("x")
                  .Delete(context::Context(), "gone"));
  server_.api().Compact();
  ASSERT_TRUE(WaitUntil([&] { return cache->FindResources("x").size() == 1; })) << log_.str();
  // The watch never delivered this deletion; it follows from the object missing in the new list.
  // Handlers must hear of it all the same, and just once.
  EXPECT_EQ(removed.load(), 1);
}

TEST_F(ClusterCacheTest, NamespacedModeListsOnlyItsNamespaces) {
  server_.api().Create(Obj("v1", "ConfigMap", "a", "in"));
  server_.api().Create(Obj("v1", "ConfigMap", "b", "out"));
  auto cache = New({SetNamespaces({"a"})});
  ASSERT_TRUE(cache->EnsureSynced());
  // An empty namespace asks for the resources of all namespaces, so a size of 1 shows that nothing
  // from "b" was listed.
  EXPECT_EQ(cache->FindResources("").size(), 1u);
  EXPECT_EQ(cache->GetClusterInfo().resources_count, 1);
}

// Records handed out are never changed afterwards: a StatefulSet that comes to own a claim
// gives the claim a new record, and the one a caller holds stays as it was.
TEST_F(ClusterCacheTest, HandedOutRecordsNeverChange) {
  server_.api().Create(Obj("v1", "PersistentVolumeClaim", "db", "data-web-0"));
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced()) << log_.str();
  auto claim = [&] {
    auto found = cache->FindResources(
        "db", {[](const Resource& r) { return r.ref.kind == "PersistentVolumeClaim"; }});
    return found.empty() ? nullptr : found.begin()->second;
  };
  // Holds the record from before the StatefulSet exists. Changing a stored record in place would
  // show through this pointer.
  auto unowned = claim();
  ASSERT_TRUE(unowned);
  server_.api().Create(
      Obj("apps/v1", "StatefulSet", "db", "web",
          {{"spec", {{"volumeClaimTemplates", {{{"metadata", {{"name", "data"}}}}}}}}}));
  // Dereferencing is fine here because nothing in this test deletes the claim; only its record is
  // replaced.
  ASSERT_TRUE(WaitUntil([&] { return claim()->owner_refs.size() == 1; }));
  auto owned = claim();
  EXPECT_TRUE(unowned->owner_refs.empty());
  Delete({"apps", "v1", "statefulsets"}, "db", "web");
  ASSERT_TRUE(WaitUntil([&] { return claim()->owner_refs.empty(); }));
  // The cache has by now replaced the claim's record with one that has no owner, while the record
  // taken earlier must still name web.
  ASSERT_EQ(owned->owner_refs.size(), 1u);
  EXPECT_EQ(owned->owner_refs[0].name, "web");
}

// An event that a watch received before a full sync cancelled it never reaches the new
// generation: a deleted object must not come back.
TEST_F(ClusterCacheTest, EventsOfCancelledWatchesAreDropped) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "direct");
    // Both rounds use the same server, so each gets its own namespace and cannot see the other's
    // objects.
    const std::string ns = batch ? "batch" : "direct";
    auto cm = server_.api().Create(Obj("v1", "ConfigMap", ns, "gone"));
    auto cache = New({SetBatchEventsProcessing(batch), SetEventProcessingInterval(20ms)});
    ASSERT_TRUE(cache->EnsureSynced());
    ASSERT_EQ(cache->FindResources(ns).size(), 1u);
    // The watch's task stops inside the event handler, after receiving the change.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    cache->OnEvent([&](const std::string& type, const json& object) {
      // Lets through all but the change to be held back. The `held` check below parks only the
      // first such event, so a later one does not block as well.
      if (type != "MODIFIED" || object["metadata"].value("name", "") != "gone") return;
      std::unique_lock l(mu);
      if (held) return;
      held = true;
      cv.notify_all();
      // Waiting gives up `mu`, which the test thread needs in order to see `held` and later to set
      // `release`.
      cv.wait(l, [&] { return release; });
    });
    cm["data"] = {{"k", "v"}};
    server_.api().Update(cm);
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 15s, [&] { return held; }));
    }
    // Meanwhile the object goes, and a full sync lists the namespace without it.
    Delete({"", "v1", "configmaps"}, ns, "gone");
    // Both calls must finish while the old watch's task is still parked in the handler, so a sync
    // may not wait for the watches it cancels.
    cache->Invalidate();
    ASSERT_TRUE(cache->EnsureSynced());
    EXPECT_TRUE(cache->FindResources(ns).empty());
    {
      std::lock_guard l(mu);
      // Set under `mu`, so the parked task cannot check the flag and then miss the notification
      // that follows.
      release = true;
    }
    cv.notify_all();
    // The stale change would be applied at once (or with the next batch); give it time.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(cache->FindResources(ns).empty()) << "a deleted object came back";
  }
}

// Readers that overlap without pause cannot shut out writers.
TEST_F(ClusterCacheTest, WritersGetInUnderConstantReaders) {
  auto cache = New();
  ASSERT_TRUE(cache->EnsureSynced());
  int created = 0;
  // Five changes, each awaited in the cache.
  auto five_changes = [&] {
    for (int i = 0; i < 5; ++i) {
      server_.api().Create(Obj("v1", "ConfigMap", "busy", "c" + std::to_string(++created)));
      if (!WaitUntil([&] { return cache->FindResources("busy").size() == size_t(created); }))
        return false;
    }
    return true;
  };
  // How long that takes on this machine now, without readers.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(five_changes());
  // Rounded down to whole seconds. A run of 2.7 s counts as 2 and gives the first bound below 10 +
  // 4 * 2 = 18 s; a run under one second leaves it at 10 s.
  auto alone =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  // Readers that overlap all the time: each holds the read lock for a moment per record.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2 == 0) {
          cache->GetClusterInfo();
        } else {
          cache->FindResources("busy", {[](const Resource&) {
                                 std::this_thread::sleep_for(1ms);
                                 return true;
                               }});
        }
      }
    });
  // Each step gets a bound; a step that misses it ends the readers so that the test can finish.
  auto bounded = [&](const char* what, std::chrono::seconds bound, std::function<bool()> step) {
    // The step runs on its own thread, so that the wait can time out. The later get still waits
    // for the step to end, which is why a missed bound stops the readers first: a writer that was
    // shut out can then get in.
    auto done = std::async(std::launch::async, std::move(step));
    if (done.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << what << " took more than " << bound.count() << " s";
      stop = true;
    }
    EXPECT_TRUE(done.get()) << what;
  };
  bounded("five changes with readers", 10s + 4 * alone, five_changes);
  bounded("Invalidate", 20s, [&] {
    cache->Invalidate();
    return true;
  });
  bounded("EnsureSynced", 20s + 4 * alone,
          [&] { return static_cast<bool>(cache->EnsureSynced()); });
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(WeightedSemaphoreTest, ContendedAcquiresAllSucceedAndCancelledOnesFail) {
  auto sem = NewWeightedSemaphore(2);
  std::atomic<int> failed = 0, inside = 0, most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (!sem->Acquire(context::Background(), 1)) {
          ++failed;
          // A failed acquire holds nothing, so it must skip the Release below.
          continue;
        }
        most = std::max(most.load(), ++inside);
        --inside;
        sem->Release(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(most.load(), 2);
  // All eight threads are done, so taking the full weight succeeds only if each acquire was
  // matched by a release. It also leaves nothing free, which forces the next Acquire to wait.
  ASSERT_TRUE(sem->TryAcquire(2));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Blocks until the other thread cancels the context after about 20 ms, and then has to report
  // failure, since nobody releases any weight.
  EXPECT_FALSE(sem->Acquire(ctx, 1));
  later.join();
}

}  // namespace
}  // namespace vuvedu::engine::cache
