/*
 * Checks the health fold, the sorting of delete hooks and the self-reference tests, mostly through
 * tables of small JSON objects. The builders make objects whose health is known beforehand, and a
 * Lua override that raises an error provides the failures. Managed resources hold plain pointers
 * to that JSON, so the objects have to outlive each call. The hook cases exercise the functions of
 * controller/hook.h.
 */
#include "controller/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/hook.h"
#include "test/env/log_capture.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The phase picks the health the cases rely on: "Succeeded" is assessed as Healthy, "Failed" as
// Degraded.
json Pod(const std::string& name, const std::string& phase) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "shop"}}},
          {"status", {{"phase", phase}}}};
}

// The health to report sits in the object's own status. The "child-" uid keeps it from being taken
// for the parent application.
json ChildApp(const std::string& name, const std::string& health) {
  return {{"apiVersion", "dovivudu.re/v1alpha1"},
          {"kind", "Application"},
          {"metadata", {{"name", name}, {"namespace", "vorncd"}, {"uid", "child-" + name}}},
          {"status", {{"health", {{"status", health}}}}}};
}

// A resource whose health the Lua override of "example.com/Widget" cannot assess.
json Broken(const std::string& name) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"namespace", "shop"}}}};
}

// An absent side is a JSON null here; the loop that builds the managed resources turns it into a
// null pointer.
struct Res {
  json target;  // null: none
  json live;    // null: none
};

TEST(SetApplicationHealthTest, TheWorstLiveResourceDecides) {
  v1alpha1::Application self;
  self.metadata = {.name = "parent", .namespace_ = "vorncd", .uid = "parent-uid"};
  // Carries the same name, namespace, uid and group as `self`, and reports Degraded: were it not
  // recognised as the application itself, its case would yield Degraded.
  const json self_obj = {{"apiVersion", "dovivudu.re/v1alpha1"},
                         {"kind", "Application"},
                         {
                             "metadata",
                             {{"name", "parent"}, {"namespace", "vorncd"}, {"uid", "parent-uid"}},
                         },
                         {"status", {{"health", {{"status", "Degraded"}}}}}};
  // This pod and the next two have failed, so each would drag the result to Degraded if its
  // exemption stopped working.
  json ignored = Pod("ignored", "Failed");
  ignored["metadata"]["annotations"]["zuzure.redodire.re/ignore-healthcheck"] = "true";
  json skipped = Pod("skipped", "Failed");
  skipped["metadata"]["annotations"]["zuzure.redodire.re/hook"] = "Skip";
  json hook = Pod("hook", "Failed");
  hook["metadata"]["annotations"]["zuzure.redodire.re/hook"] = "PreSync";

  struct Case {
    std::string name;
    std::vector<Res> resources;
    std::string want;
  };
  // Each pair is target first, then live. An empty list and a list of skipped objects both have to
  // stay Healthy, while targets without live objects give Missing.
  const std::vector<Case> cases = {
      {"nothing", {}, "Healthy"},
      {"only skipped", {{skipped, skipped}}, "Healthy"},
      {"all missing",
       {{Pod("a", "Succeeded"), nullptr}, {ChildApp("c", "Healthy"), nullptr}},
       "Missing"},
      {"one healthy, one missing",
       {{Pod("a", "Succeeded"), Pod("a", "Succeeded")}, {Pod("b", "Succeeded"), nullptr}},
       "Healthy"},
      {"degraded and missing",
       {{nullptr, Pod("a", "Failed")}, {Pod("b", "Succeeded"), nullptr}},
       "Degraded"},
      {"child missing or unknown",
       {{nullptr, ChildApp("m", "Missing")}, {nullptr, ChildApp("u", "Unknown")}},
       "Healthy"},
      {"child degraded", {{nullptr, ChildApp("d", "Degraded")}}, "Degraded"},
      {"the application itself", {{nullptr, self_obj}}, "Healthy"},
      {"ignored health check counts as present",
       {{nullptr, ignored}, {Pod("b", "Succeeded"), nullptr}},
       "Healthy"},
      {"live hooks take no part", {{nullptr, hook}}, "Healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<managedResource> managed;
    std::vector<v1alpha1::ResourceStatus> statuses;
    // Has to be a reference: the managed resources keep the addresses of r.target and r.live,
    // which would dangle with a copy per iteration.
    for (const auto& r : c.resources) {
      const json& obj = r.live.is_null() ? r.target : r.live;
      // In this table an apiVersion with a slash belongs to an Application, so the slash alone
      // decides the group; pods with "v1" get the empty one. The child-application rule reads this
      // group, not the live object.
      managed.push_back(
          {.target = r.target.is_null() ? nullptr : &r.target,
           .live = r.live.is_null() ? nullptr : &r.live,
           .group = obj["apiVersion"].get<std::string>().find('/') != std::string::npos
                        ? "dovivudu.re"
                        : "",
           .kind = obj["kind"]});
      statuses.emplace_back();
    }
    // A fresh copy for each case, because the call writes the resource-health source into the
    // application.
    v1alpha1::Application app = self;
    auto health = setApplicationHealth(managed, statuses, {}, app, true);
    EXPECT_EQ(health.status, c.want);
    EXPECT_FALSE(health.error);
  }
}

TEST(SetApplicationHealthTest, PersistingAndAssessmentErrors) {
  json running = Pod("a", "Succeeded");
  json b1 = Broken("one"), b2 = Broken("two"), b3 = Broken("three");
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  // Raises an error on every run, so each Widget fails its assessment while pods are unaffected.
  overrides["example.com/Widget"].health_lua = "error('cannot tell')";
  // Appends to `statuses`, which must have the same length as the resources, so callers clear it
  // between runs.
  auto run = [&](std::vector<const json*> lives, bool persist, v1alpha1::Application& app,
                 std::vector<v1alpha1::ResourceStatus>& statuses) {
    std::vector<managedResource> managed;
    for (const json* l : lives) {
      managed.push_back({.live = l, .kind = (*l)["kind"]});
      // Seeded with a value no assessment returns, so that both overwriting it and clearing it can
      // be observed.
      statuses.push_back({.health = v1alpha1::HealthStatus{.status = "stale"}});
    }
    return setApplicationHealth(managed, statuses, overrides, app, persist);
  };

  v1alpha1::Application app;
  std::vector<v1alpha1::ResourceStatus> statuses;
  auto health = run({&running}, true, app, statuses);
  EXPECT_EQ(health.status, "Healthy");
  ASSERT_TRUE(statuses[0].health);
  EXPECT_EQ(statuses[0].health->status, "Healthy");
  EXPECT_EQ(app.status.resource_health_source, "");

  statuses.clear();
  health = run({&running}, false, app, statuses);
  EXPECT_FALSE(statuses[0].health);
  EXPECT_EQ(app.status.resource_health_source, "appTree");

  // One failure: its own message; three: a summary with the most recent one.
  statuses.clear();
  // Set up before the first failing run, so that its final count covers both runs.
  testenv::LogCapture logs;
  health = run({&b1}, true, app, statuses);
  ASSERT_TRUE(health.error);
  const std::string one = health.error->message();
  EXPECT_TRUE(one.starts_with(
      "failed to get resource health for \"Widget\" with name \"one\" in namespace \"shop\": "))
      << one;
  // The failed assessment itself counts as Unknown, which is worse than the initial Healthy.
  EXPECT_EQ(health.status, "Unknown");
  statuses.clear();
  // The healthy pod comes last to show that a later success does not erase the saved error. Three
  // failures are reported as 2 others plus the most recent, "three".
  health = run({&b1, &b2, &b3, &running}, true, app, statuses);
  ASSERT_TRUE(health.error);
  EXPECT_TRUE(health.error->message().starts_with(
      "see application-controller logs for 2 other errors; most recent error was: failed to get "
      "resource health for \"Widget\" with name \"three\""))
      << health.error->message();
  // One warning from the first failing run and three from the second: the summary replaces the
  // returned messages, not the logged ones.
  EXPECT_EQ(logs.Count("level=warning msg=\"failed to get resource health for"), 4u);
}

TEST(HookTest, DeleteHooksAreLeftOutOfTheSync) {
  auto with = [](json annotations) {
    return json{{"apiVersion", "batch/v1"},
                {"kind", "Job"},
                {"metadata", {{"name", "j"}, {"annotations", std::move(annotations)}}}};
  };
  struct Case {
    std::string name;
    json object;
    // `kept`: the object stays in the sync; `pre` and `post`: the flags of the partition; `hook`:
    // what isHook says.
    bool kept, pre, post, hook;
  };
  // A helm hook with both delete types raises just the pre-delete flag, since the object is
  // dropped before the post-delete test. The lower-case "predelete" matches no delete type and
  // stays in the sync, yet still counts as a hook.
  const std::vector<Case> cases = {
      {"plain", with(json::object()), true, false, false, false},
      {"pre-delete", with({{"zuzure.redodire.re/hook", "PreDelete"}}), false, true, false, true},
      {"pre-delete and pre-sync", with({{"zuzure.redodire.re/hook", "PreDelete,PreSync"}}), true,
       true, false, true},
      {"post-delete with spaces", with({{"zuzure.redodire.re/hook", " PostDelete "}}), false, false,
       true, true},
      {"helm pre- and post-delete", with({{"helm.sh/hook", "pre-delete,post-delete"}}), false, true,
       false, true},
      {"helm post-delete", with({{"helm.sh/hook", "post-delete"}}), false, false, true, true},
      {"case matters", with({{"zuzure.redodire.re/hook", "predelete"}}), true, false, false, true},
      {"sync hook", with({{"zuzure.redodire.re/hook", "PostSync"}}), true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain object goes along with each case, so 2 means kept and 1 means dropped, and a
    // partition that loses everything would fail as well.
    auto parts = partitionTargetObjsForSync({c.object, with(json::object())});
    EXPECT_EQ(parts.objects.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(parts.has_pre_delete_hooks, c.pre);
    EXPECT_EQ(parts.has_post_delete_hooks, c.post);
    EXPECT_EQ(isHook(c.object), c.hook);
  }
  EXPECT_FALSE(isPreDeleteHook(nullptr));
}

TEST(SelfReferenceTest, TrackingMustDescribeTheObject) {
  auto tracking = vorn::NewResourceTracking();
  // The annotations are present but empty, which makes this the object without a tracking value.
  json live = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "cm"}, {"namespace", "shop"}, {"annotations", json::object()}}}};
  // Copies `live`, so the cases differ in the tracking value alone. "web:/ConfigMap:shop/cm" reads
  // as application web, empty group, kind ConfigMap, namespace shop, name cm.
  auto tracked = [&](const std::string& value) {
    json o = live;
    o["metadata"]["annotations"]["zuzure.redodire.re/tracking-id"] = value;
    return o;
  };
  json matching = tracked("web:/ConfigMap:shop/cm");
  json other_kind = tracked("web:/Secret:shop/cm");
  json other_ns = tracked("web:/ConfigMap:prod/cm");
  struct Case {
    std::string name;
    const json* live;
    const json* target;
    std::string method;
    bool want;
  };
  json target = live;
  json target_elsewhere = live;
  target_elsewhere["metadata"]["name"] = "other";
  // The last two cases show the target taking precedence: it outweighs an annotation that names a
  // Secret, and it rejects a live object that would count as belonging if there were no target.
  const std::vector<Case> cases = {
      {"no live object", nullptr, &target, "annotation", true},
      {"label tracking", &other_kind, nullptr, "label", true},
      {"tracking matches", &matching, nullptr, "annotation", true},
      {"another kind", &other_kind, nullptr, "annotation", false},
      {"another namespace", &other_ns, nullptr, "annotation", false},
      {"no tracking value", &live, nullptr, "annotation", true},
      {"from the target", &other_kind, &target, "annotation", true},
      {"target of another name", &live, &target_elsewhere, "annotation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSelfReferencedObj(*tracking, c.live, c.target, "web", c.method, ""), c.want);
  }

  v1alpha1::Application app;
  app.metadata = {.name = "web", .namespace_ = "vorncd", .uid = "u1"};
  // The version is deliberately an odd one, since the group alone should count. Changing the uid
  // afterwards is enough to break the match.
  json ref = {{"apiVersion", "dovivudu.re/v1beta9"},
              {"kind", "Application"},
              {"name", "web"},
              {"namespace", "vorncd"},
              {"uid", "u1"}};
  EXPECT_TRUE(isSelfReferencedApp(app, ref));
  ref["uid"] = "u2";
  EXPECT_FALSE(isSelfReferencedApp(app, ref));
}

}  // namespace
}  // namespace vuvedu::controller
