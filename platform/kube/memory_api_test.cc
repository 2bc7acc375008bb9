/*
 * Runs the in-memory store through the program's own dynamic client and informer, with no socket
 * between them, and checks what comes back. The tests each build their own store, so resource
 * versions, objects and watch history do not carry over from one to the next. Most requests go
 * through a client from `Client()`, while seeding, counting and compaction call the store
 * directly. Two tests run a watch or informer on a second thread and share a mutex, a condition
 * variable and a vector of what was seen with it; the order of waits and changes there decides
 * which events arrive.
 */
#include "platform/kube/memory_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/informer.h"
#include "platform/kube/status.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a ConfigMap whose `data.k` starts out equal to its name, so a later change to `k` shows
// that an update or patch took effect.
json NamespacedConfigMap(const std::string& name, const std::string& ns,
                         json labels = json::object()) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
          {"data", {{"k", name}}}};
}

// The in-memory API through the clients the program uses, without a socket: verbs, selectors,
// paging, error classification and patches.
TEST(MemoryApiTest, ServesTheDynamicClientInProcess) {
  auto api = MemoryApi::New();
  ASSERT_TRUE(
      api->Create(NamespacedConfigMap("seeded", "a", {{"team", "x"}})).contains("metadata"));
  auto client = api->Client();
  context::Context ctx;
  auto cms = client->Resource(kConfigMaps).Namespace("a");
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("made", "a", {{"team", "y"}})));
  ASSERT_TRUE(
      client->Resource(kConfigMaps).Namespace("b").Create(ctx, NamespacedConfigMap("other", "b")));

  auto got = cms.Get(ctx, "seeded");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["apiVersion"], "v1");
  EXPECT_FALSE((*got)["metadata"].value("uid", "").empty());

  // "seeded" carries team=x and "made" carries team=y, so the set (x,z) matches just the first; z
  // matches nothing and does no harm.
  auto selected = cms.List(ctx, {.label_selector = "team in (x,z)"});
  ASSERT_TRUE(selected);
  ASSERT_EQ((*selected)["items"].size(), 1u);
  EXPECT_EQ((*selected)["items"][0]["metadata"]["name"], "seeded");
  auto all = client->Resource(kConfigMaps).List(ctx, {.field_selector = "metadata.namespace=b"});
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["items"].size(), 1u);

  std::vector<std::string> paged;
  // A page size of 1 forces a continue token between the three objects. The store keys objects by
  // "ns/name", so the order is a/made, a/seeded, b/other; sorting by name alone would put "other"
  // second.
  auto rv = ListPages(ctx, client->Resource(kConfigMaps), {}, 1, [&](json& item) {
    paged.push_back(item["metadata"]["name"]);
    return true;
  });
  ASSERT_TRUE(rv);
  EXPECT_EQ(paged, (std::vector<std::string>{"made", "seeded", "other"}));

  // The copy keeps the resource version read by the Get above. The first update matches it and
  // moves the stored object to a new version; `stale` is not refreshed, so the second update still
  // sends the old version and conflicts.
  json stale = *got;
  stale["data"]["k"] = "v1";
  ASSERT_TRUE(cms.Update(ctx, stale));
  stale["data"]["k"] = "v2";
  auto conflict = cms.Update(ctx, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  auto merged = cms.Patch(ctx, "seeded", PatchType::kMerge, R"({"data":{"extra":"1"}})");
  ASSERT_TRUE(merged);
  // `k` is still "v1", which also shows that the rejected update to "v2" left nothing behind.
  EXPECT_EQ((*merged)["data"], (json{{"k", "v1"}, {"extra", "1"}}));

  ASSERT_TRUE(cms.Delete(ctx, "seeded"));
  auto gone = cms.Get(ctx, "seeded");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_TRUE(api->Get("v1", "ConfigMap", "a", "seeded").is_null());
}

// Without the schema's rules the store merges lists of named objects by name, and an apply is
// a merge of the applied object (creating it when absent).
TEST(MemoryApiTest, OwnPatchRules) {
  auto api = MemoryApi::New();
  auto deployments = api->Client()->Resource(kDeployments).Namespace("default");
  context::Context ctx;
  json d = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "web"},
    "spec": {"replicas": 1, "template": {"spec": {"containers": [
      {"name": "a", "image": "a:1"}, {"name": "b", "image": "b:1"}]}}}})");
  ASSERT_TRUE(deployments.Create(ctx, d));
  // The patch names container "b" alone. Merging by name changes b:1 to b:2 and keeps "a";
  // replacing the list would leave one container.
  auto patched = deployments.Patch(
      ctx, "web", PatchType::kStrategicMerge,
      R"({"spec":{"template":{"spec":{"containers":[{"name":"b","image":"b:2"}]}}}})");
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ((*patched)["spec"]["template"]["spec"]["containers"],
            json::parse(R"([{"name":"a","image":"a:1"},{"name":"b","image":"b:2"}])"));

  json applied = {{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"metadata", {{"name", "web"}}},
                  {"spec", {{"replicas", 3}}}};
  // The applied object has replicas but no template, so a merge raises replicas from 1 to 3 and
  // both containers survive.
  auto after = deployments.Apply(ctx, "web", applied, "tester");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)["spec"]["replicas"], 3);
  EXPECT_EQ((*after)["spec"]["template"]["spec"]["containers"].size(), 2u);
  applied["metadata"]["name"] = "api";
  auto created = deployments.Apply(ctx, "api", applied, "tester");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(api->Count("deployments.apps"), 2u);
}

// Informers list, then follow the watch; ending the context ends a waiting watch.
TEST(MemoryApiTest, InformersFollowChangesAndStop) {
  auto api = MemoryApi::New();
  // Created before the informer runs, so it reaches the handlers through the initial list and not
  // through the watch.
  api->Create(NamespacedConfigMap("first", "default"));
  auto cms = api->Client()->Resource(kConfigMaps).Namespace("default");
  SharedIndexInformer informer(NewListWatch(cms), 0ns);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  informer.AddEventHandler({
      .on_add =
          [&](const Object& o, bool) {
            std::lock_guard lock(mu);
            seen.push_back("add " + (*o)["metadata"]["name"].get<std::string>());
            cv.notify_all();
          },
      .on_update =
          [&](const Object&, const Object& o) {
            std::lock_guard lock(mu);
            // Records the new `data.k` and not the name, so the expected "update changed" proves
            // that the patched content arrived.
            seen.push_back("update " + (*o)["data"]["k"].get<std::string>());
            cv.notify_all();
          },
      .on_delete =
          [&](const Object& o) {
            std::lock_guard lock(mu);
            seen.push_back("delete " + (*o)["metadata"]["name"].get<std::string>());
            cv.notify_all();
          },
  });
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The init capture gives the thread its own copy of the context; `ctx` is a structured binding,
  // which lambdas could not capture by name before C++20.
  std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
  // The changes below must wait for the sync: a list taken after them would show "first" already
  // patched and "second" already gone, and the expected events would not appear.
  ASSERT_TRUE(WaitForCacheSync(context::WithTimeout(ctx, 10s).first, {&informer}));
  context::Context bg;
  ASSERT_TRUE(cms.Create(bg, NamespacedConfigMap("second", "default")));
  ASSERT_TRUE(cms.Patch(bg, "first", PatchType::kMerge, R"({"data":{"k":"changed"}})"));
  ASSERT_TRUE(cms.Delete(bg, "second"));
  std::vector<std::string> want = {"add first", "add second", "update changed", "delete second"};
  {
    std::unique_lock lock(mu);
    // Waiting for at least four entries lets a surplus event end the wait and then fail the exact
    // comparison.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() >= want.size(); }));
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(informer.MakeLister({"", "configmaps"}).Namespace("default").List().size(), 1u);
  // Must come before the join, since `Run` goes on until its context ends.
  cancel();
  runner.join();
  EXPECT_TRUE(informer.IsStopped());
}

// An open watch that has not delivered every event when the history is compacted cannot go
// on without a gap: it ends with the 410 "too old" ERROR that makes its client list again,
// never skipping to the events after the compaction.
TEST(MemoryApiTest, CompactingEndsAWatchThatWasBehind) {
  auto api = MemoryApi::New();
  auto client = api->Client();
  context::Context ctx;
  auto cms = client->Resource(kConfigMaps).Namespace("default");
  // The version is read before "a" is created, so that creation is delivered even if the watch
  // thread starts late, and no initial ADDED events are sent.
  ApiRequest request{
      .method = "GET",
      .path = "/api/v1/namespaces/default/configmaps",
      .query = {{"watch", "true"}, {"resourceVersion", std::to_string(api->ResourceVersion())}}};
  std::mutex mu;
  std::condition_variable cv;
  bool first_delivered = false, release = false;
  std::vector<ApiEvent> events;
  std::thread watch([&] {
    api->Watch(
        request, [] {},
        [&](const ApiEvent& e) {
          std::unique_lock lock(mu);
          events.push_back(e);
          if (!first_delivered) {
            // The client is slow with its first event: the rest waits behind it.
            first_delivered = true;
            cv.notify_all();
            // Waiting gives up `mu`, so the test thread can go on. The store must keep answering
            // requests while this callback blocks, because the creations and the compaction below
            // happen meanwhile.
            cv.wait(lock, [&] { return release; });
          }
          // Stops at an ERROR or at the second event, so a watch that wrongly delivered "b" would
          // still end and fail the type check instead of hanging the join.
          return e.type != "ERROR" && events.size() < 2;
        },
        [] { return true; });
  });
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("a", "default")));
  {
    std::unique_lock lock(mu);
    // Compacting before "a" was delivered would make the ERROR the first event.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_delivered; }));
  }
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("b", "default")));
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("c", "default")));
  // Forgets "a", "b" and "c" while the watch has delivered "a" alone, so it has missed two events.
  api->Compact();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Gives the watch a later event it could wrongly skip to; the second event would then be an
  // ADDED for "d".
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("d", "default")));
  watch.join();  // the watch ends by itself
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "ADDED");
  EXPECT_EQ(events[0].object["metadata"]["name"], "a");
  EXPECT_EQ(events[1].type, "ERROR");
  EXPECT_TRUE(IsGone(ErrorFromStatus(events[1].object, 200))) << events[1].object.dump();
  EXPECT_NE(events[1].object.value("message", "").find("too old resource version"),
            std::string::npos);

  // A watch that had delivered everything goes on across a compaction.
  auto later = cms.Watch(ctx, {.resource_version = std::to_string(api->ResourceVersion())});
  ASSERT_TRUE(later);
  api->Compact();
  ASSERT_TRUE(cms.Create(ctx, NamespacedConfigMap("e", "default")));
  // Bounds the wait, so a lost event fails the test instead of blocking it.
  auto [timed, stop] = context::WithTimeout(ctx, 10s);
  auto next = (*later)->Next(timed);
  stop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, EventType::kAdded);
  EXPECT_EQ(next->object["metadata"]["name"], "e");
}

// Streams that need a connection of their own are refused by name; a watch of an unknown
// resource is answered with its error.
TEST(MemoryApiTest, RefusesWhatNeedsAServer) {
  auto api = MemoryApi::New();
  auto client = api->Client();
  context::Context ctx;
  auto creds = client->rest()->transport()->Credentials(ctx);
  ASSERT_FALSE(creds);
  EXPECT_NE(creds.error().message().find("exec, attach, port forwarding"), std::string::npos);
  // No definition for this group was created, so the path names no registered resource and the
  // error comes before a stream starts.
  auto watch = client->Resource({"example.com", "v1", "widgets"}).Watch(ctx);
  ASSERT_FALSE(watch);
  EXPECT_TRUE(IsNotFound(watch.error())) << watch.error().message();
  auto logs =
      client->rest()->Get().Namespace("default").Resource("pods").Name("p").SubResource("log");
  // Pod "p" was not created either; the check is just that the stream fails, whatever the error.
  EXPECT_FALSE(logs.Stream(ctx));
}

}  // namespace
}  // namespace vuvedu::kube
