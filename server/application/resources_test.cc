/*
 * Drives the resource methods of the application service against a fake Kubernetes API server and
 * a state cache. A typical test creates live objects, publishes a tree built from them for an
 * application, calls the service as a named user, then checks the answer together with the
 * requests, events or log lines it caused. The order matters, because a node gets its UID from the
 * created object and the service finds only what the published tree holds. The cache tests
 * withhold the tree and play the controller's part from a thread, or leave that part unplayed. The
 * last test goes through a real gRPC connection and swaps the in-memory cache for a Redis one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "platform/kube/status.h"
#include "platform/redis/client.h"
#include "server/application/live_fixture.h"
#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"
#include "test/grpcharness/harness.h"
#include "test/redisserver/server.h"
#include "util/cache/redis.h"
#include "util/grpc/client.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Adds nothing to LiveFixture but gives these tests a suite name of their own. GoogleTest builds a
// fresh fixture for each test, so settings and objects are not carried from one to the next.
class ResourcesTest : public LiveFixture {};

// Only what the controller recorded in the tree with a UID can be reached, orphaned nodes
// included; a desired resource that does not exist is the service's own InvalidArgument.
TEST_F(ResourcesTest, OnlyNodesWithAUIDAreReachable) {
  // The nodes of web and stray are built from what AddLive returns, and so carry a UID. The node
  // of ghost is built from the bare manifest and has none.
  auto web = AddLive(ConfigMap("web"));
  auto stray = AddLive(ConfigMap("stray"));
  auto ghost = NodeOf(ConfigMap("ghost"));  // desired, never created: no UID
  // The second list holds the orphaned nodes, so stray is in the tree without being one of the
  // application's own resources.
  PublishTree("guestbook", {NodeOf(web), ghost}, {NodeOf(stray)});

  struct Case {
    std::string name;
    std::string error;  // empty: found
  };
  // The message is built as kind, group, name. The core group is empty, hence the two spaces in
  // "ConfigMap  ghost". A node without a UID and a name missing from the tree must give the same
  // answer.
  for (const Case& c : std::vector<Case>{
           {"web", ""},
           {"stray", ""},
           {"ghost", "ConfigMap  ghost not found as part of application guestbook"},
           {"elsewhere", "ConfigMap  elsewhere not found as part of application guestbook"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = service().GetResource(As("alice"), Request(ConfigMap(c.name)));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(json::parse(got->manifest)["metadata"]["name"], c.name);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInvalidArgument);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The application's own access check comes first.
  auto refused = service().GetResource(As("carol"), Request(web, "billing"));
  // No tree is published for billing in this test. The bare "permission denied", without a cache
  // error around it, shows that the refusal came before the tree was read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "permission denied");
}

// A core Secret leaves with every value masked: equal live and last-applied values share a
// run of 8, a differing last-applied value gets 12; stringData is folded in; sensitive
// annotations are masked too. A "Secret" of another group is not touched.
TEST_F(ResourcesTest, CoreSecretsAreMasked) {
  // Two names separated by a comma and a space. Only the first is on the Secret below, so the
  // second checks that a listed but absent annotation does no harm.
  SetConfig("resource.sensitive.mask.annotations", "team/token, other");
  // Compared with the live object below, "same" has an equal value and "changed" a different one.
  // That gives one key for each of the two mask lengths.
  json last_applied = {{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                       {"data", {{"same", "YWFh"}, {"changed", "b2xk"}}}};
  auto secret =
      AddLive({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "creds"},
                 {"namespace", "default"},
                 {"annotations",
                  {{"team/token", "s3cr3t"},
                   {"kubectl.kubernetes.io/last-applied-configuration", last_applied.dump()}}}}},
               {"data", {{"same", "YWFh"}, {"changed", "bmV3"}}},
               {"stringData", {{"plain", "text"}}}});
  // The fake server has to know this second Secret kind before an object of it can be created.
  cp_.api().Register(
      {.group = "example.com", .version = "v1", .kind = "Secret", .resource = "secrets"});
  auto custom = AddLive({{"apiVersion", "example.com/v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                         {"data", {{"same", "YWFh"}}}});
  // Both nodes share kind, namespace and name and differ in group alone, so each request must find
  // its node by group as well.
  PublishTree("guestbook", {NodeOf(secret), NodeOf(custom)});

  auto got = service().GetResource(As("alice"), Request(secret));
  ASSERT_TRUE(got) << got.error().message();
  const json masked = json::parse(got->manifest);
  // All three live values become the same run of eight, and the key from stringData now stands
  // beside the others under data.
  EXPECT_EQ(masked["data"],
            (json{{"same", "++++++++"}, {"changed", "++++++++"}, {"plain", "++++++++"}}));
  EXPECT_FALSE(masked.contains("stringData"));
  const json& annotations = masked["metadata"]["annotations"];
  EXPECT_EQ(annotations["team/token"], "++++++++");
  // The annotation holds JSON as a string inside the manifest, so it needs a second parse before
  // its data can be compared.
  const json applied = json::parse(
      annotations["kubectl.kubernetes.io/last-applied-configuration"].get<std::string>());
  EXPECT_EQ(applied["data"], (json{{"same", "++++++++"}, {"changed", "++++++++++++"}}));
  // Searches the whole text, which covers the copy in the last-applied annotation as well as the
  // one under data.
  EXPECT_THAT(got->manifest, ::testing::Not(HasSubstr("YWFh")));

  auto other = service().GetResource(As("alice"), Request(custom));
  ASSERT_TRUE(other) << other.error().message();
  // The same value under the same key comes back readable, because the group is not empty.
  EXPECT_EQ(json::parse(other->manifest)["data"]["same"], "YWFh");
}

// The request's version is read by GetResource only; patch and delete use the node's.
TEST_F(ResourcesTest, OnlyGetReadsTheRequestedVersion) {
  // Both versions are registered, so a request for either path can succeed and the path alone
  // shows which version was used.
  for (const char* version : {"v1", "v2"}) {
    cp_.api().Register(
        {.group = "example.com", .version = version, .kind = "Widget", .resource = "widgets"});
  }
  // The fake keeps one object for both versions: the request paths tell which was asked.
  auto widget = AddLive({{"apiVersion", "example.com/v1"},
                         {"kind", "Widget"},
                         {"metadata", {{"name", "w"}, {"namespace", "default"}}}});
  PublishTree("guestbook", {NodeOf(widget)});
  auto req = Request(widget);
  // The node was built from a v1 object, so from here on the request and the node disagree about
  // the version.
  req.version = "v2";
  const std::string v1_path = "/apis/example.com/v1/namespaces/default/widgets/w";
  const std::string v2_path = "/apis/example.com/v2/namespaces/default/widgets/w";
  auto got = service().GetResource(As("admin"), req);
  ASSERT_TRUE(got) << got.error().message();
  // The get must follow the request: one call to the v2 path and none to the v1 path.
  EXPECT_EQ(Requests("GET", v2_path), 1u);
  EXPECT_EQ(Requests("GET", v1_path), 0u);

  auto patched =
      service().PatchResource(As("admin"), {.name = "guestbook",
                                            .namespace_ = "default",
                                            .resource_name = "w",
                                            .version = "v2",
                                            .group = "example.com",
                                            .kind = "Widget",
                                            .patch = R"({"spec":{"patched":true}})",
                                            .patch_type = "application/merge-patch+json"});
  ASSERT_TRUE(patched) << patched.error().message();
  // The patch also carries v2 but must go to the node's v1 path.
  EXPECT_EQ(Requests("PATCH", v1_path), 1u);
  EXPECT_EQ(Requests("PATCH", v2_path), 0u);
  auto deleted = service().DeleteResource(As("admin"), {.name = "guestbook",
                                                        .namespace_ = "default",
                                                        .resource_name = "w",
                                                        .version = "v2",
                                                        .group = "example.com",
                                                        .kind = "Widget"});
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Delete behaves like patch. Checking the v2 count too rules out a call to both paths.
  EXPECT_EQ(Requests("DELETE", v1_path), 1u);
  EXPECT_EQ(Requests("DELETE", v2_path), 0u);
}

// Patch and delete of a resource are checked in their per-resource form; the plain action on
// the application carries over only while the setting says inheritance is not disabled.
TEST_F(ResourcesTest, FineGrainedResourceActions) {
  ASSERT_TRUE(enf_->SetUserPolicy(
      "p, dave, applications, get, default/*, allow\n"
      "p, dave, applications, update, default/*, allow\n"
      "p, dave, applications, delete, default/*, allow\n"
      "p, erin, applications, get, default/*, allow\n"
      "p, erin, applications, update//ConfigMap/default/*, default/*, allow\n"
      "p, erin, applications, delete//ConfigMap/default/*, default/*, allow\n"));
  auto web = AddLive(ConfigMap("web"));
  PublishTree("guestbook", {NodeOf(web)});

  struct Case {
    std::optional<std::string> setting;  // absent: not in the config map
    std::string user;
    bool allowed;
    std::string error = "permission denied";
  };
  // The cases without a setting must come first, because a value written by SetConfig stays for
  // the rest of the loop. They show that an absent setting behaves like "true": dave is refused
  // although he holds the plain update. The last case fails on reading the setting, so even erin,
  // who holds the right policy, gets that error.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "dave", false},
           {std::nullopt, "erin", true},
           {"true", "dave", false},
           {"false", "dave", true},
           {"false", "erin", true},
           {"maybe", "erin", false,
            "config map \"vuvedu-cm\", key "
            "\"server.rbac.disableApplicationFineGrainedRBACInheritance\": \"maybe\" is neither "
            "true nor false"},
       }) {
    SCOPED_TRACE(c.setting.value_or("absent") + " " + c.user);
    if (c.setting)
      SetConfig("server.rbac.disableApplicationFineGrainedRBACInheritance", *c.setting);
    auto req = Request(web);
    auto patched =
        service().PatchResource(As(c.user), {.name = req.name,
                                             .namespace_ = req.namespace_,
                                             .resource_name = req.resource_name,
                                             .version = req.version,
                                             .group = req.group,
                                             .kind = req.kind,
                                             .patch = R"({"data":{"k":"w"}})",
                                             .patch_type = "application/merge-patch+json"});
    // A refused delete leaves the object for the next case; an allowed one is undone below.
    auto deleted = service().DeleteResource(As(c.user), {.name = req.name,
                                                         .namespace_ = req.namespace_,
                                                         .resource_name = req.resource_name,
                                                         .version = req.version,
                                                         .group = req.group,
                                                         .kind = req.kind,
                                                         .orphan = true});
    // Patch and delete are expected to agree in every case. The message is streamed only when
    // there is an error to read.
    EXPECT_EQ(patched.has_value(), c.allowed) << (patched ? "" : patched.error().message());
    EXPECT_EQ(deleted.has_value(), c.allowed) << (deleted ? "" : deleted.error().message());
    if (!c.allowed) {
      // A substring is enough here, so the expected text may stand inside a longer message.
      EXPECT_THAT(patched.error().message(), HasSubstr(c.error));
    } else {
      // The allowed delete removed the object. It is created again and the tree published again,
      // so that the next case finds a node that matches the new object.
      web = AddLive(ConfigMap("web"));
      PublishTree("guestbook", {NodeOf(web)});
    }
  }
}

// orphan wins over force; force deletes in the background at once; the default is
// foreground. Each deletion is audited.
TEST_F(ResourcesTest, DeleteOptions) {
  // The bodies are written while the fake server handles a request and read by the test, so both
  // sides take the mutex.
  struct Seen {
    std::mutex mu;
    std::vector<json> bodies;
  };
  // Shared ownership, because the reactor is handed to the fake server and keeps its own reference
  // after this scope ends.
  auto seen = std::make_shared<Seen>();
  cp_.api().AddReactor([seen](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    // Only deletes of config maps are recorded. Other traffic would upset the count checked below.
    if (r.method == "DELETE" && r.path.find("/configmaps/") != std::string::npos) {
      std::lock_guard lock(seen->mu);
      // An empty body would not parse as JSON. Storing an empty object instead keeps one entry for
      // each delete.
      seen->bodies.push_back(r.body.empty() ? json::object() : json::parse(r.body));
    }
    // Returning no response leaves the request to the fake server's normal handling, so the object
    // is really deleted.
    return std::nullopt;
  });
  struct Case {
    std::optional<bool> orphan, force;
    std::string propagation;
    // An empty grace means that the field must be left out of the request, which is not the same
    // as sending zero.
    std::optional<int> grace;
  };
  // The last case sets both flags and expects Orphan with no grace period, so neither half of the
  // force branch may leak in.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Foreground", std::nullopt},
      {true, std::nullopt, "Orphan", std::nullopt},
      {std::nullopt, true, "Background", 0},
      {true, true, "Orphan", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.propagation + std::to_string(i));
    auto object = AddLive(ConfigMap("gone-" + std::to_string(i)));
    // Publishing replaces the tree with one that holds only this round's object.
    PublishTree("guestbook", {NodeOf(object)});
    auto req = Request(object);
    auto deleted = service().DeleteResource(As("admin"), {.name = req.name,
                                                          .namespace_ = req.namespace_,
                                                          .resource_name = req.resource_name,
                                                          .version = req.version,
                                                          .group = req.group,
                                                          .kind = req.kind,
                                                          .force = c.force,
                                                          .orphan = c.orphan});
    ASSERT_TRUE(deleted) << deleted.error().message();
    // Taken only after DeleteResource has returned. The reactor needs the same mutex, so holding
    // it during the call would block the delete.
    std::lock_guard lock(seen->mu);
    // Exactly one DELETE per call: after the case with index 2 there must be three bodies. This
    // also makes index i the body of the current case.
    ASSERT_EQ(seen->bodies.size(), i + 1);
    const json& body = seen->bodies[i];
    EXPECT_EQ(body.value("propagationPolicy", ""), c.propagation);
    if (c.grace) {
      // The default of -1 differs from the expected 0, so a missing field cannot pass as zero.
      EXPECT_EQ(body.value("gracePeriodSeconds", -1), *c.grace);
    } else {
      EXPECT_FALSE(body.contains("gracePeriodSeconds"));
    }
  }
  // The index in the name is that of the fourth and last case. Nothing stands before the slash
  // because ConfigMap is in the core group.
  EXPECT_THAT(EventMessages(), ::testing::Contains("admin deleted resource /ConfigMap 'gone-3'"));
}

// A patched object comes back masked and is audited; a failed patch of a core Secret does not
// repeat the API server's answer (which may quote the values sent).
TEST_F(ResourcesTest, PatchAnswersAndFailures) {
  auto secret = AddLive({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                         {"data", {{"password", "c2VjcmV0"}}}});
  auto web = AddLive(ConfigMap("web"));
  PublishTree("guestbook", {NodeOf(secret), NodeOf(web)});
  // Sends a patch for the given object as admin, leaving only the patch text and its content type
  // to the caller.
  auto patch = [&](const json& object, std::string patch_text, std::string type) {
    auto req = Request(object);
    return service().PatchResource(As("admin"), {.name = req.name,
                                                 .namespace_ = req.namespace_,
                                                 .resource_name = req.resource_name,
                                                 .version = req.version,
                                                 .group = req.group,
                                                 .kind = req.kind,
                                                 .patch = std::move(patch_text),
                                                 .patch_type = std::move(type)});
  };
  // A merge patch that adds a second key, so the answer must mask both the old value and the new
  // one.
  auto ok = patch(secret, R"({"data":{"user":"YWRtaW4="}})", "application/merge-patch+json");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(json::parse(ok->manifest)["data"],
            (json{{"password", "++++++++"}, {"user", "++++++++"}}));
  // The stored object holds the value as it was sent, which shows that masking touches only the
  // answer and not what is written.
  EXPECT_EQ(cp_.api().Get("v1", "Secret", "default", "creds")["data"]["user"], "YWRtaW4=");
  EXPECT_THAT(EventMessages(), ::testing::Contains("admin patched resource /Secret 'creds'"));

  // In a JSON patch a "test" operation fails the whole patch when the value differs, which makes
  // the API server refuse it without changing anything.
  const std::string bad = R"([{"op":"test","path":"/data/password","value":"bm9wZQ=="}])";
  auto secret_failed = patch(secret, bad, "application/json-patch+json");
  ASSERT_FALSE(secret_failed);
  // Compared in full, so no part of the server's answer can be appended unnoticed.
  EXPECT_EQ(secret_failed.error().message(), "failed to patch Secret default/creds");
  auto other_failed =
      patch(web, R"([{"op":"test","path":"/data/k","value":"x"}])", "application/json-patch+json");
  ASSERT_FALSE(other_failed);
  // An object that is not a Secret keeps the wrapped cause after this prefix.
  EXPECT_THAT(other_failed.error().message(), StartsWith("error patching resource: "));
  // No patch type matches "text/plain", so this fails before a patch is sent yet carries the same
  // prefix as a refusal by the server.
  auto unknown_type = patch(web, "{}", "text/plain");
  ASSERT_FALSE(unknown_type);
  EXPECT_THAT(unknown_type.error().message(), StartsWith("error patching resource: "));
}

// Hooks are never listed; the filters compare exactly; the cache's order is kept.
TEST_F(ResourcesTest, ManagedResourcesFilters) {
  // Given out of order on purpose, with one hook and one item in another namespace, so that
  // sorting, the hook rule and the filters each have something to act on.
  std::vector<v1alpha1::ResourceDiff> diffs = {
      {.group = "apps", .kind = "Deployment", .namespace_ = "default", .name = "web"},
      {.kind = "Service", .namespace_ = "default", .name = "web"},
      {.group = "batch", .kind = "Job", .namespace_ = "default", .name = "migrate", .hook = true},
      {.kind = "ConfigMap", .namespace_ = "other", .name = "web"},
  };
  ASSERT_TRUE(app_state_->SetAppManagedResources("guestbook", &diffs));
  // Takes the query by value so that it can fill in the application name, which leaves each call
  // below to state its filters only.
  auto names = [&](appsvc::ResourcesQuery q) {
    q.application_name = "guestbook";
    auto got = service().ManagedResources(As("alice"), q);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& d : got->items) out.push_back(d.FullName());
    }
    return out;
  };
  // The cache keeps its list sorted; so does the answer.
  EXPECT_THAT(names({}), ::testing::ElementsAre("/ConfigMap/other/web", "/Service/default/web",
                                                "apps/Deployment/default/web"));
  // Filters add up: the ConfigMap is also named web but is in another namespace, so it is left
  // out. Two kinds remain, because kind and group are not given.
  EXPECT_THAT(names({.namespace_ = "default", .name = "web"}),
              ::testing::ElementsAre("/Service/default/web", "apps/Deployment/default/web"));
  EXPECT_THAT(names({.group = "apps", .kind = "Deployment"}),
              ::testing::ElementsAre("apps/Deployment/default/web"));
  // A Job is in the cache, but it is marked as a hook, so even a filter that names its kind finds
  // nothing.
  EXPECT_THAT(names({.kind = "Job"}), ::testing::IsEmpty());
}

// A tree missing from the cache: an application with comparison or desired-state errors answers
// with them and asks nothing; otherwise a refresh is asked for and the tree read again. A tree
// still missing after the refresh is logged, never printed: in core mode standard output is
// the command's own.
TEST_F(ResourcesTest, CacheMissRefreshesOrReportsConditions) {
  auto app = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), "legacy");
  // SyncError is not one of the condition types that stop a refresh. Its message must be missing
  // from the error, where only the ComparisonError is quoted.
  app["status"]["conditions"] =
      json::array({{{"type", "ComparisonError"}, {"message", "rendering failed"}},
                   {{"type", "SyncError"}, {"message", "unrelated"}}});
  cp_.api().Update(app);
  // The update reaches the lister some time later. Without this wait the service could still see
  // the application without conditions and ask for a refresh.
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        auto cached =
            apps_->MakeLister({"dovivudu.re", "applications"}).Namespace(cp_.ns()).Get("legacy");
        return cached && (**cached)["status"].contains("conditions");
      },
      60s));
  // Counted just before the call and compared just after it, so patches made earlier do not
  // matter.
  const size_t patches = Requests("PATCH", "/applications/");
  auto conditions = service().ResourceTree(As("admin"), {.application_name = "legacy"});
  ASSERT_FALSE(conditions);
  EXPECT_EQ(conditions.error().message(),
            "error getting cached app resource tree: ComparisonError: rendering failed");
  EXPECT_EQ(Requests("PATCH", "/applications/"), patches) << "no refresh asked for";

  // The cluster's controller: answers each refresh by removing the annotation; the first one
  // of guestbook also publishes its tree (billing never gets one).
  auto live = AddLive(ConfigMap("web"));
  // Counts the refreshes of guestbook only. It is atomic because the controller thread writes it
  // while the test reads it.
  std::atomic<int> refreshes{0};
  std::atomic<bool> stop{false};
  // Uses the flag and the counter by reference. Both are declared before the thread, so they are
  // destroyed after it has been joined.
  std::jthread controller([&] {
    while (!stop) {
      for (const char* name : {"guestbook", "billing"}) {
        auto stored = cp_.api().Get("dovivudu.re/v1alpha1", "Application", cp_.ns(), name);
        auto& annotations = stored["metadata"]["annotations"];
        // The annotation is the request for a refresh. An application without it has nothing to
        // answer.
        if (!annotations.is_object() || !annotations.contains("zuzure.redodire.re/refresh")) {
          continue;
        }
        // The name is tested first, so billing never raises the counter. The tree is published
        // before the annotation is removed, because the service reads the cache again as soon as
        // it sees the refresh answered.
        if (std::string(name) == "guestbook" && refreshes++ == 0) {
          PublishTree("guestbook", {NodeOf(live)});
        }
        annotations.erase("zuzure.redodire.re/refresh");
        cp_.api().Update(stored);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Starts after the legacy call, so the count at the end covers the guestbook and billing calls
  // alone.
  testenv::LogCapture logs;
  ::testing::internal::CaptureStdout();
  // The first read misses, the controller publishes during the refresh, and the second read finds
  // the tree.
  auto tree = service().ResourceTree(As("admin"), {.application_name = "guestbook"});
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->nodes.size(), 1u);
  EXPECT_EQ(tree->nodes[0].resource_ref.name, "web");
  // One miss leads to one refresh, not to a series of them.
  EXPECT_EQ(refreshes, 1);

  // The refresh is answered but no tree appears, so the second read misses too and that miss is
  // the result.
  auto missing = service().ResourceTree(As("admin"), {.application_name = "billing"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The controller loop watches this flag, so it has to be set before the thread is joined at the
  // end of the test.
  stop = true;
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "error getting cached app resource tree: cache: key is missing");
  // Only billing logs the hint. For guestbook the first miss was cured by the refresh, and a cured
  // miss is not logged.
  EXPECT_EQ(logs.Count("Cache Key is missing."), 1u);
}

// A refresh that the controller never answers ends with the request.
TEST_F(ResourcesTest, CacheMissRefreshEndsWithTheRequest) {
  // No controller thread runs in this test, so nothing removes the refresh annotation and only the
  // deadline can end the wait.
  auto [ctx, cancel] = context::WithTimeout(As("admin"), 300ms);
  auto tree = service().ResourceTree(ctx, {.application_name = "guestbook"});
  cancel();
  ASSERT_FALSE(tree);
  // The text shows the way out: the refresh error is wrapped first by GetCachedAppState and then
  // by GetAppResources.
  EXPECT_EQ(tree.error().message(),
            "error getting cached app resource tree: error getting application by query: "
            "application refresh deadline exceeded");
}

// Over a cache that announces changes (Redis), the stream sends the whole tree on each
// change, nothing before the first; over one that cannot (in memory) it ends at once.
TEST_F(ResourcesTest, WatchResourceTreeFollowsTheCache) {
  // Puts the claims of admin into the call's context, which the direct calls of the other tests
  // get from As. The interceptor is added before the service is registered.
  auto serve = [this](grpcharness::Harness& harness) {
    harness.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
      call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                          nlohmann::json{{"sub", "admin"}, {"iss", "vuvedu"}}));
      return next(call);
    });
    service().Register(harness.registry());
  };
  // The first half runs over the fixture's in-memory cache, which cannot announce changes.
  grpcharness::Harness harness;
  serve(harness);
  ASSERT_TRUE(harness.Start());
  auto conn = harness.Connect();
  {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s);
    auto stream = grpc::OpenServerStream(conn, appsvc::kWatchResourceTree, {.ctx = ctx},
                                         appsvc::ResourcesQuery{.application_name = "guestbook"});
    ASSERT_TRUE(stream) << stream.error().message();
    auto end = stream->Recv();
    ASSERT_TRUE(end) << end.error().message();
    // The receive succeeds but holds no message, which is how a normal end of the stream looks. A
    // failed call would have stopped at the check above.
    EXPECT_FALSE(*end);
    cancel();
  }
  harness.Stop();

  auto redis = testredis::Server::Start({});
  ASSERT_TRUE(redis) << redis.error().message();
  platform::redis::Options options;
  options.addr = (*redis)->addr();
  // Replaces the fixture's cache with one over Redis. PublishTree must write to the same cache
  // that the service watches, so both go through this member.
  app_state_ = ::vuvedu::cache::appstate::NewCache(
      ::vuvedu::cache::NewCache(::vuvedu::cache::NewRedisCache(
          std::make_shared<platform::redis::Client>(options), std::chrono::hours(1),
          ::vuvedu::cache::RedisCompressionType::kGZip)),
      std::chrono::hours(1));
  // Called after the cache has been replaced, so that the service is built over the new one. A new
  // harness then serves it.
  NewService();
  grpcharness::Harness watched;
  serve(watched);
  ASSERT_TRUE(watched.Start());
  auto conn2 = watched.Connect();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30s);
  auto stream = grpc::OpenServerStream(conn2, appsvc::kWatchResourceTree, {.ctx = ctx},
                                       appsvc::ResourcesQuery{.application_name = "guestbook"});
  ASSERT_TRUE(stream) << stream.error().message();
  // The subscription is taken on the server's side of the call: publish until it is heard.
  auto first = std::async(std::launch::async, [&] { return stream->Recv(); });
  auto live = AddLive(ConfigMap("web"));
  // The cache is still empty and nothing has been published, so the pending receive must not
  // finish within this time.
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "nothing before a change";
  // A change announced before the subscription exists would be lost, so one publication is not
  // enough. Publishing is repeated, with 50 ms between attempts, until the receive completes.
  while (first.wait_for(50ms) != std::future_status::ready)
    PublishTree("guestbook", {NodeOf(live)});
  auto got = first.get();
  // Two checks in one: the receive did not fail, and it brought a message instead of the end of
  // the stream.
  ASSERT_TRUE(got && *got);
  // However many times the tree was published, the message holds one whole tree with its single
  // node.
  ASSERT_EQ((*got)->nodes.size(), 1u);
  EXPECT_EQ((*got)->nodes[0].resource_ref.name, "web");
  // Ends the open stream before the harness that serves it is stopped.
  cancel();
  watched.Stop();
}

}  // namespace
}  // namespace vuvedu::server::application
