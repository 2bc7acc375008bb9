/*
 * Checks how resource actions are listed and run, and how their changes reach the cluster, plus
 * the patch splitter on its own. A test stores objects in the fake cluster, publishes them as the
 * tree of the application, configures Lua scripts through the settings and then calls the service.
 * A reactor in the fixture records the writes that arrive, so a test can compare what was sent, in
 * which order, with what is stored afterwards. TakeWrites empties that record, so it has to be
 * called after the setup and before the action whose writes are compared.
 */
#include "server/application/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "server/application/live_fixture.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One write the fake cluster received (audit events left out).
struct Write {
  std::string method;
  std::string path;
  // True just for the query value "All"; a write without the dryRun parameter counts as a real
  // one.
  bool dry_run = false;
  // Parsed with exceptions off, so a body that is not JSON becomes a discarded value and does not
  // throw inside the reactor.
  json body;
};

// Records writes in an object shared between the fixture and the reactor it installs. The helpers
// below build objects and settings; Run and Live then drive the service and read back what the
// cluster stored.
class ActionsTest : public LiveFixture {
 protected:
  // The reactor only observes: it returns nullopt on both paths, so the fake cluster goes on to
  // answer the request itself. That is why a write is recorded even when its answer is an error,
  // which the Gadget and the dry run cases rely on.
  void SetUp() override {
    LiveFixture::SetUp();
    // The lambda holds its own shared_ptr to the record and not the fixture, so the record lives
    // as long as the reactor does.
    cp_.api().AddReactor(
        [seen = seen_](const fakekube::Request& r) -> std::optional<fakekube::Response> {
          // The match is on "/events" anywhere in the path, which keeps the audit events of an
          // action out of the lists the tests compare by exact length.
          if (r.method == "GET" || r.path.find("/events") != std::string::npos) return std::nullopt;
          auto dry_run = r.query.find("dryRun");
          // Requests may arrive on a thread other than the test's, so the reactor and TakeWrites
          // take the same lock.
          std::lock_guard lock(seen->mu);
          seen->writes.push_back({.method = r.method,
                                  .path = r.path,
                                  .dry_run = dry_run != r.query.end() && dry_run->second == "All",
                                  .body = json::parse(r.body, nullptr, false)});
          return std::nullopt;
        });
  }

  // The writes since the last call.
  std::vector<Write> TakeWrites() {
    std::lock_guard lock(seen_->mu);
    // The exchange leaves an empty vector behind, so a write is handed out once and a second call
    // right after returns nothing.
    return std::exchange(seen_->writes, {});
  }

  // Configures actions for an override key ("ConfigMap", "example.com_Widget"): each one is
  // offered by the discovery script and runs its script.
  void ConfigureActions(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& actions,
                        bool merge_builtin = false) {
    // Builds Lua inside YAML. For {{"touch", "return obj"}} the discovery script becomes return
    // {["touch"] = {}, } (Lua accepts the trailing comma) and the definitions hold one entry named
    // touch with the script as a block scalar. Names go in unescaped, so they must be plain text
    // without quotes.
    std::string discovery = "return {";
    std::string definitions;
    for (const auto& [name, script] : actions) {
      discovery += "[\"" + name + "\"] = {}, ";
      definitions += "- name: " + name + "\n  action.lua: |\n";
      // Indents the script line by line by four spaces, since a line with less would end the YAML
      // block scalar. For "a\nb" (size 3), at goes 0, 2, 4: the first line ends at 1, the last one
      // has no newline and ends at 3, and 4 stops the loop.
      for (size_t at = 0; at < script.size();) {
        size_t end = script.find('\n', at);
        if (end == std::string::npos) end = script.size();
        definitions += "    " + script.substr(at, end - at) + "\n";
        at = end + 1;
      }
    }
    discovery += "}";
    SetConfig("resource.customizations.actions." + key,
              "discovery.lua: |\n  " + discovery + "\ndefinitions:\n" + definitions +
                  (merge_builtin ? "mergeBuiltinActions: true\n" : ""));
  }

  // Takes the names from Request(object), the same helper the listing tests use, and returns the
  // result unchecked so that a test can also expect a refusal.
  errors::Result<appsvc::ApplicationResponse> Run(
      const std::string& user, const json& object, const std::string& action,
      std::vector<appsvc::ResourceActionParameters> params = {}) {
    auto r = Request(object);
    return service().RunResourceActionV2(As(user), {.name = r.name,
                                                    .namespace_ = r.namespace_,
                                                    .resource_name = r.resource_name,
                                                    .version = r.version,
                                                    .group = r.group,
                                                    .kind = r.kind,
                                                    .action = action,
                                                    .resource_action_parameters = params});
  }

  static json Deployment(const std::string& name) {
    // The selector repeats the template's labels, as a Deployment requires. There is no "paused"
    // field, which is why the listing test expects "resume" to be disabled. The extra pair of
    // braces around the container makes the value an array with one object; without it the JSON
    // would be a plain object.
    return {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"spec",
             {{"replicas", 1},
              {"selector", {{"matchLabels", {{"app", name}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", name}}}}},
                {"spec", {{"containers", {{{"name", "web"}, {"image", "nginx"}}}}}}}}}}};
  }

  // The application itself, as the request names it.
  static json ApplicationItself(const std::string& name = "guestbook") {
    // Carries no namespace, unlike the other objects. The default name is the application whose
    // tree the tests publish.
    return {{"apiVersion", "dovivudu.re/v1alpha1"},
            {"kind", "Application"},
            {"metadata", {{"name", name}}}};
  }

  // Reads from the fake cluster directly and not through the service, so it shows what was really
  // stored. The object passed in serves just for its apiVersion, kind, namespace and name.
  json Live(const json& object) {
    return cp_.api().Get(object["apiVersion"], object["kind"], kube::NamespaceOf(object),
                         kube::NameOf(object));
  }

  // The mutex and the list it guards live in one object, so whoever holds the shared_ptr has both.
  struct Seen {
    std::mutex mu;
    std::vector<Write> writes;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

std::vector<std::string> Names(const appsvc::ResourceActionsListResponse& list) {
  std::vector<std::string> out;
  for (const auto& a : list.actions) out.push_back(a.name);
  return out;
}

TEST(SplitStatusPatchTest, Parts) {
  struct Case {
    std::string patch;
    std::optional<std::string> rest, status;
  };
  // A patch without "status" comes back as it was. A patch of nothing but "status" leaves no rest
  // at all, not an empty object. A null status still counts as present, because in a merge patch
  // null means removal, and the third rest shows the keys sorted: "metadata" now stands before
  // "spec".
  for (const Case& c : std::vector<Case>{
           {R"({"spec":{"a":1}})", R"({"spec":{"a":1}})", std::nullopt},
           {R"({"status":{"phase":"x"}})", std::nullopt, R"({"status":{"phase":"x"}})"},
           {R"({"status":null,"spec":{"b":2},"metadata":{"labels":{"l":"v"}}})",
            R"({"metadata":{"labels":{"l":"v"}},"spec":{"b":2}})", R"({"status":null})"},
       }) {
    SCOPED_TRACE(c.patch);
    auto parts = SplitStatusPatch(c.patch);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(parts->rest, c.rest);
    EXPECT_EQ(parts->status, c.status);
  }
  // "[1]" is valid JSON but not an object, and "{" does not parse; both have to end as errors.
  EXPECT_FALSE(SplitStatusPatch("[1]"));
  EXPECT_FALSE(SplitStatusPatch("{"));
}

// Discovery: the built-in scripts, configured ones (alone or merged with the built-in ones),
// nothing for a kind without either; the application itself is a resource too.
TEST_F(ActionsTest, ListsTheOfferedActions) {
  // The objects are put into the cluster and then into the published tree. A resource that is
  // missing from the tree is refused, as the last request of this test shows.
  auto web = AddLive(Deployment("web"));
  auto cm = AddLive(ConfigMap("plain"));
  PublishTree("guestbook", {NodeOf(web), NodeOf(cm)});

  auto listed = service().ListResourceActions(As("carol"), Request(web));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(Names(*listed), UnorderedElementsAre("restart", "pause", "resume", "scale"));
  for (const auto& a : listed->actions) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.disabled, a.name == "resume");  // the rollout is not paused
    if (a.name == "scale") {
      // An assertion and not an expectation, because the next line indexes the first parameter.
      ASSERT_EQ(a.params.size(), 1u);
      EXPECT_EQ(a.params[0].name, "replicas");
    }
  }
  // No scripts for a kind is a normal answer: the call succeeds with an empty list.
  auto none = service().ListResourceActions(As("carol"), Request(cm));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(none->actions, IsEmpty());

  // A key for the core group is the bare kind, while others are written group_Kind. Merging is on
  // for the Deployment alone, so its configured action has to show up next to the four built-in
  // ones.
  ConfigureActions("ConfigMap", {{"touch", "return obj"}});
  ConfigureActions("apps_Deployment", {{"annotate", "return obj"}}, /*merge_builtin=*/true);
  ConfigureActions("dovivudu.re_Application", {{"nudge", "return obj"}});
  // Drops what was recorded so far, so that the final check covers the listings from here on, the
  // refused ones included.
  TakeWrites();
  struct Case {
    json object;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {cm, {"touch"}},
           {web, {"annotate", "restart", "pause", "resume", "scale"}},
           {ApplicationItself(), {"nudge"}},
       }) {
    SCOPED_TRACE(c.object.dump());
    auto got = service().ListResourceActions(As("carol"), Request(c.object));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names = Names(*got);
    // Both sides are sorted because the order of the offered actions is not part of what is
    // tested.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }

  auto refused = service().ListResourceActions(As("nobody"), Request(web));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "permission denied");
  // "other" is neither stored nor in the tree. The user may list actions, so the answer names the
  // missing resource and is not a denial.
  auto missing = service().ListResourceActions(As("carol"), Request(Deployment("other")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kInvalidArgument);
  EXPECT_EQ(missing.error().message(),
            "Deployment apps other not found as part of application guestbook");
  EXPECT_TRUE(TakeWrites().empty());
}

// Running needs "action/<group>/<kind>/<action>"; the core group leaves its part empty.
TEST_F(ActionsTest, RunNeedsThePermissionOfTheAction) {
  ASSERT_TRUE(enf_->SetUserPolicy(
      "p, admin, applications, *, *, allow\n"
      "p, alice, applications, *, default/*, allow\n"
      "p, dave, applications, get, default/*, allow\n"
      "p, dave, applications, action/apps/Deployment/restart, default/*, allow\n"
      "p, dave, applications, action//ConfigMap/touch, default/*, allow\n"));
  ConfigureActions("ConfigMap", {{"touch", "obj.data.touched = 'yes'\nreturn obj"}});
  auto web = AddLive(Deployment("web"));
  auto cm = AddLive(ConfigMap("settings"));
  PublishTree("guestbook", {NodeOf(web), NodeOf(cm)});

  struct Case {
    std::string user;
    json object;
    std::string action;
    std::string error;  // empty: runs
  };
  // Being allowed to restart does not let dave pause the same Deployment. The last case passes the
  // permission check through alice's wildcard and fails at the script lookup, which shows that an
  // unknown action gets its own message once the user is allowed.
  for (const Case& c : std::vector<Case>{
           {"dave", web, "restart", ""},
           {"dave", web, "pause", "permission denied"},
           {"dave", cm, "touch", ""},
           {"carol", web, "restart", "permission denied"},
           {"alice", web, "explode",
            "error getting Lua resource action: built-in script does not exist"},
       }) {
    SCOPED_TRACE(c.user + " " + c.action);
    auto ran = Run(c.user, c.object, c.action);
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << ran.error().message();
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message(), c.error);
    }
  }
  // The two runs that were allowed must have reached the cluster, not merely returned success.
  EXPECT_EQ(Live(cm)["data"]["touched"], "yes");
  EXPECT_TRUE(Live(web)["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));
}

// A patch carries only what the action changed. Its status part goes to the status
// sub-resource, the rest to the object; a kind without the sub-resource answers not-found and
// then gets the whole patch. An unchanged object sends nothing.
TEST_F(ActionsTest, PatchesSplitTheStatus) {
  // The two kinds differ in the status flag alone, so a difference between their cases below comes
  // from the sub-resource.
  cp_.api().Register({.group = "example.com",
                      .version = "v1",
                      .kind = "Widget",
                      .resource = "widgets",
                      .status = true});
  cp_.api().Register({.group = "example.com",
                      .version = "v1",
                      .kind = "Gadget",
                      .resource = "gadgets",
                      .status = false});
  // "finish" touches the status, "resize" the spec, "grow" both and "nothing" neither. Parameter
  // values arrive as strings, so "resize" needs tonumber to store 7 and not "7".
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"finish", "obj.status = {phase = 'Done'}\nreturn obj"},
      {"grow", "obj.spec.size = 3\nobj.status = {phase = 'Done'}\nreturn obj"},
      {"resize", "obj.spec.size = tonumber(actionParams['size'])\nreturn obj"},
      {"nothing", "return obj"},
  };
  ConfigureActions("example.com_Widget", actions);
  ConfigureActions("example.com_Gadget", actions);

  // The patches are listed in the order they must arrive. The suffix is appended to the object's
  // path: "/status" for the sub-resource, empty for the object itself.
  struct Case {
    std::string kind;
    std::string action;
    std::vector<std::pair<std::string, json>> patches;  // path suffix, body
    json spec, status;                                  // as stored afterwards
    std::vector<appsvc::ResourceActionParameters> params = {};
  };
  const json before_spec = {{"size", 1}};
  const json done = {{"phase", "Done"}};
  const json started = {{"phase", "Started"}};
  // A Widget that grows gets two patches, the status first and then the spec without the status.
  // For a Gadget the first patch is answered with not-found but still recorded, and the second one
  // repeats the status next to the spec. "finish" on a Gadget therefore also sends two, with equal
  // bodies and different paths.
  const std::vector<Case> cases = {
      {"Widget", "finish", {{"/status", {{"status", done}}}}, before_spec, done},
      {"Widget",
       "grow",
       {{"/status", {{"status", done}}}, {"", {{"spec", {{"size", 3}}}}}},
       {{"size", 3}},
       done},
      {"Widget", "nothing", {}, before_spec, started},
      {"Widget",
       "resize",
       {{"", {{"spec", {{"size", 7}}}}}},
       {{"size", 7}},
       started,
       {{.name = "size", .value = "7"}}},
      {"Gadget",
       "finish",
       {{"/status", {{"status", done}}}, {"", {{"status", done}}}},
       before_spec,
       done},
      {"Gadget",
       "grow",
       {{"/status", {{"status", done}}}, {"", {{"spec", {{"size", 3}}}, {"status", done}}}},
       {{"size", 3}},
       done},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " " + c.action);
    // A name of its own gives each case a fresh object with size 1 and phase "Started", untouched
    // by the case before.
    const std::string name = "w-" + std::to_string(i);
    std::string resource = c.kind == "Widget" ? "widgets" : "gadgets";
    auto object = AddLive({{"apiVersion", "example.com/v1"},
                           {"kind", c.kind},
                           {"metadata", {{"name", name}, {"namespace", "default"}}},
                           {"spec", before_spec},
                           {"status", started}});
    PublishTree("guestbook", {NodeOf(object)});
    // Forgets anything recorded during the setup, so that just the writes of this action are
    // counted.
    TakeWrites();
    auto ran = Run("admin", object, c.action, c.params);
    ASSERT_TRUE(ran) << ran.error().message();
    auto writes = TakeWrites();
    // Has to stop the test on a mismatch, since the loop below uses the same index for both lists.
    // For "nothing" both are empty and the loop does not run.
    ASSERT_EQ(writes.size(), c.patches.size());
    for (size_t w = 0; w < writes.size(); ++w) {
      EXPECT_EQ(writes[w].method, "PATCH");
      // For the second case (index 1) the first path is
      // /apis/example.com/v1/namespaces/default/widgets/w-1/status.
      EXPECT_EQ(writes[w].path, "/apis/example.com/v1/namespaces/default/" + resource + "/" + name +
                                    c.patches[w].first);
      EXPECT_EQ(writes[w].body, c.patches[w].second);
    }
    // Comparing both halves also catches a change in the half the action left alone: "finish" must
    // keep size 1, "resize" must keep "Started".
    json stored = Live(object);
    EXPECT_EQ(stored["spec"], c.spec);
    EXPECT_EQ(stored["status"], c.status);
    // The event is expected for "nothing" too, although that action sent no patch.
    EXPECT_THAT(EventMessages(),
                ::testing::Contains("admin ran action " + c.action + " on resource example.com/" +
                                    c.kind + "/" + name));
  }
}

// Every object is checked against the project, and every creation tried as a dry run, before
// the first write: a refusal or a failed dry run writes nothing.
TEST_F(ActionsTest, NothingIsWrittenUnlessEveryObjectPasses) {
  // Wraps a Lua snippet that must define a local named child. The script annotates the source
  // object and returns two operations, the patch ahead of the create. If writes were sent while
  // later objects were still being checked, the annotation would show that.
  auto with_child = [](const std::string& child) {
    return "obj.metadata.annotations = {['example.com/spawned'] = 'yes'}\n" + child +
           "\nreturn {{operation = 'patch', resource = obj}, {operation = 'create', resource = "
           "child}}";
  };
  // "spawn" can succeed, "spawn-namespace" creates a kind the project refuses, "spawn-existing"
  // creates a ConfigMap whose name is taken by the source object, and "empty" returns no
  // operations.
  ConfigureActions(
      "ConfigMap",
      {{"spawn", with_child("local child = {apiVersion = 'v1', kind = 'ConfigMap', metadata = "
                            "{name = 'spawned', namespace = 'default'}, data = {from = "
                            "obj.metadata.name}}")},
       // The project allows no cluster-scoped kinds.
       {"spawn-namespace", with_child("local child = {apiVersion = 'v1', kind = 'Namespace', "
                                      "metadata = {name = 'made-by-action'}}")},
       {"spawn-existing", with_child("local child = {apiVersion = 'v1', kind = 'ConfigMap', "
                                     "metadata = {name = 'web', namespace = 'default'}}")},
       {"empty", "return {}"}});
  auto web = AddLive(ConfigMap("web"));
  PublishTree("guestbook", {NodeOf(web)});
  TakeWrites();

  struct Case {
    std::string action;
    std::string error;                // empty: runs
    std::vector<std::string> writes;  // method, path and "(dry run)"
  };
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  // "spawn" has to come last, because it leaves the annotation and the child behind that the other
  // cases check to be absent. The refused Namespace does not even get a dry run. The name clash is
  // found by the dry run, so that POST is the single request. The successful run tries the
  // creation first, then patches, then creates for real.
  for (const Case& c : std::vector<Case>{
           {"spawn-namespace",
            "application is not permitted to manage /Namespace/made-by-action in ",
            {}},
           {"spawn-existing", "configmaps \"web\" already exists", {"POST " + cms + " (dry run)"}},
           {"empty", "", {}},
           {"spawn", "", {"POST " + cms + " (dry run)", "PATCH " + cms + "/web", "POST " + cms}},
       }) {
    SCOPED_TRACE(c.action);
    auto ran = Run("admin", web, c.action);
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << ran.error().message();
    } else {
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error().message(), HasSubstr(c.error));
    }
    std::vector<std::string> writes;
    for (const auto& w : TakeWrites()) {
      writes.push_back(w.method + " " + w.path + (w.dry_run ? " (dry run)" : ""));
    }
    // Compares whole lists, so a write too many or in the wrong place fails as well.
    EXPECT_EQ(writes, c.writes);
    if (c.action != "spawn") {
      EXPECT_FALSE(Live(web)["metadata"].contains("annotations"));
      // A missing object reads as null from the fake cluster.
      EXPECT_TRUE(cp_.api().Get("v1", "ConfigMap", "default", "spawned").is_null());
    }
  }
  EXPECT_EQ(Live(web)["metadata"]["annotations"]["example.com/spawned"], "yes");
  EXPECT_EQ(cp_.api().Get("v1", "ConfigMap", "default", "spawned")["data"]["from"], "web");
  // An action that writes nothing is still recorded.
  EXPECT_THAT(EventMessages(),
              ::testing::Contains("admin ran action empty on resource /ConfigMap/web"));
}

// An action on a live resource is recorded for the application and for the resource; one on
// the application itself for the application only. The older call runs the same action and
// warns that it is deprecated.
TEST_F(ActionsTest, EventsAndTheApplicationItself) {
  // The "or {}" is needed because an application may have no annotations, and indexing nil would
  // fail the Lua script.
  ConfigureActions("dovivudu.re_Application",
                   {{"annotate",
                     "obj.metadata.annotations = obj.metadata.annotations or {}\n"
                     "obj.metadata.annotations['example.com/touched'] = 'yes'\nreturn obj"}});
  auto web = AddLive(Deployment("web"));
  PublishTree("guestbook", {NodeOf(web)});

  auto on_app = Run("admin", ApplicationItself(), "annotate");
  ASSERT_TRUE(on_app) << on_app.error().message();
  EXPECT_EQ(ServiceFixture::Stored("guestbook")["metadata"]["annotations"]["example.com/touched"],
            "yes");

  // Capturing begins just before the older call, so the count of one belongs to that call.
  testenv::LogCapture logs;
  auto r = Request(web);
  // Same fields as in Run, without the parameters.
  auto old = service().RunResourceAction(As("admin"), {.name = r.name,
                                                       .namespace_ = r.namespace_,
                                                       .resource_name = r.resource_name,
                                                       .version = r.version,
                                                       .group = r.group,
                                                       .kind = r.kind,
                                                       .action = "restart"});
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(logs.Count("RunResourceAction was called. RunResourceAction is deprecated"), 1u);
  EXPECT_TRUE(Live(web)["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));

  // Events name what they are about; the messages tell which is which.
  std::vector<std::pair<std::string, std::string>> events;
  auto list = client_->Resource(kube::kEvents).Namespace(cp_.ns()).List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& e : (*list)["items"]) {
    // The list may hold events with other reasons; they are skipped so that the comparison below
    // can be exact.
    if (e.value("reason", "") != "ResourceActionRan") continue;
    events.emplace_back(e["involvedObject"].value("kind", ""), e.value("message", ""));
  }
  // The run on the application gives one event. The restart gives two: the application's names the
  // resource in its message, the Deployment's does not need to. The matcher also rejects a fourth
  // event, such as a second one for the application itself.
  EXPECT_THAT(events,
              UnorderedElementsAre(
                  std::pair<std::string, std::string>{"Application", "admin ran action annotate"},
                  std::pair<std::string, std::string>{
                      "Application", "admin ran action restart on resource apps/Deployment/web"},
                  std::pair<std::string, std::string>{"Deployment", "admin ran action restart"}));
}

}  // namespace
}  // namespace vuvedu::server::application
