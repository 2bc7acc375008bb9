/*
 * Feeds pairs of config and live objects to Diff and DiffArray and checks the modified flag, the
 * predicted object and the error texts. Live objects are built up in steps: Patched adds what the
 * cluster or someone else changed, and WithLastApplied records the config that was applied, which
 * is what separates the three-way diff from the two-way one. Built-in kinds and the made-up Widget
 * cover the two patch formats, while annotations and options steer the choice among the ways of
 * diffing.
 */
#include "engine/pkg/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/diff/structured_merge.h"
#include "engine/pkg/diff/test_objects.h"

namespace vuvedu::engine::diff {
namespace {

using nlohmann::json;

// The scheme has no Widget kind, so these objects take the JSON merge patch path, where lists have
// no merge keys and no defaults are filled in.
json Widget(json spec) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", "w"}}},
          {"spec", std::move(spec)}};
}

// Follows JSON merge patch rules: a null removes its key, objects merge and an array replaces the
// old one whole. That is why the cases below write out a full containers or ports list to change
// one entry. The object comes by value, so shared constants stay as they are.
json Patched(json object, const std::string& patch) {
  object.merge_patch(json::parse(patch));
  return object;
}

using testing::WithLastApplied;

// A Deployment as its manifest has it.
const json kDeploymentConfig = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "web", "labels": {"app": "web"}},
  "spec": {"selector": {"matchLabels": {"app": "web"}},
    "template": {"metadata": {"labels": {"app": "web"}},
      "spec": {"containers": [{"name": "web", "image": "nginx:1.25",
        "env": [{"name": "A", "value": "1"}, {"name": "B", "value": "2"}],
        "ports": [{"containerPort": 80}],
        "resources": {"limits": {"cpu": "1000m", "memory": "1024Mi"}}}]}}}})");

// The same Deployment as the cluster holds it after a client-side apply: defaults filled in,
// server fields, status, quantities in canonical form, and the last-applied annotation.
json DeploymentLive(const json& applied) {
  json live = json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "web", "namespace": "prod", "labels": {"app": "web"}, "uid": "u-1",
    "resourceVersion": "42", "generation": 3, "creationTimestamp": "2024-01-02T03:04:05Z"},
  "spec": {"replicas": 1, "revisionHistoryLimit": 10, "progressDeadlineSeconds": 600,
    "selector": {"matchLabels": {"app": "web"}},
    "strategy": {"type": "RollingUpdate",
                 "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": "25%"}},
    "template": {"metadata": {"labels": {"app": "web"}},
      "spec": {"containers": [{"name": "web", "image": "nginx:1.25",
        "env": [{"name": "A", "value": "1"}, {"name": "B", "value": "2"}],
        "ports": [{"containerPort": 80, "protocol": "TCP"}],
        "resources": {"limits": {"cpu": "1", "memory": "1Gi"}},
        "imagePullPolicy": "IfNotPresent", "terminationMessagePath": "/dev/termination-log",
        "terminationMessagePolicy": "File"}],
        "restartPolicy": "Always", "terminationGracePeriodSeconds": 30, "dnsPolicy":
        "ClusterFirst", "securityContext": {}, "schedulerName": "default-scheduler"}}},
  "status": {"replicas": 1, "readyReplicas": 1, "observedGeneration": 3}})");
  // The applied object goes into the annotation alone and need not match the spec above; a caller
  // can pass an older config to give the three-way diff something to remove.
  return WithLastApplied(std::move(live), applied);
}

TEST(DiffTest, BuiltInKindsByStrategicMerge) {
  const json live = DeploymentLive(kDeploymentConfig);
  // The explicit return type keeps this a reference into the argument; without it the lambda would
  // deduce json and copy the container. The object passed in must outlive the use.
  auto container = [](const json& object) -> const json& {
    return object["spec"]["template"]["spec"]["containers"][0];
  };
  struct Case {
    std::string name;
    json config;
    json live;
    bool modified;
    std::function<void(const json& predicted)> check;
  };
  // In the first case 1000m against 1 and 1024Mi against 1Gi are equal quantities, and one replica
  // or protocol TCP in live are defaults that the config side gets too, so nothing remains to
  // differ. The second deletes the annotations, which leaves no last-applied object and so the
  // two-way diff.
  std::vector<Case> cases = {
      {"in sync: defaults, server fields and quantity forms are no difference", kDeploymentConfig,
       live, false, nullptr},
      {"in sync without a last-applied annotation (two-way)", kDeploymentConfig,
       Patched(live, R"({"metadata": {"annotations": null}})"), false, nullptr},
      {"a changed image merges into the container by name",
       Patched(kDeploymentConfig, R"({"spec": {"template": {"spec": {"containers": [
           {"name": "web", "image": "nginx:1.26", "env": [{"name": "A", "value": "1"},
           {"name": "B", "value": "2"}], "ports": [{"containerPort": 80}]}]}}}})"),
       live, true,
       [&](const json& p) {
         EXPECT_EQ(container(p)["image"], "nginx:1.26");
         EXPECT_EQ(container(p)["terminationMessagePolicy"], "File");
       }},
      {"an env entry dropped from the config that last-applied has is removed",
       Patched(kDeploymentConfig, R"({"spec": {"template": {"spec": {"containers": [
           {"name": "web", "image": "nginx:1.25", "env": [{"name": "A", "value": "1"}],
           "ports": [{"containerPort": 80}], "resources": {"limits": {"cpu": "1",
           "memory": "1Gi"}}}]}}}})"),
       live, true,
       [&](const json& p) {
         // Last-applied has A and B and the config has A, so the patch deletes B and leaves A. The
         // next case is the mirror image: INJECTED is absent from last-applied too, which gives
         // the patch no ground to delete it.
         EXPECT_EQ(container(p)["env"], json::parse(R"([{"name": "A", "value": "1"}])"));
       }},
      {"an env entry only live has (set by someone else) stays", kDeploymentConfig,
       Patched(live, R"({"spec": {"template": {"spec": {"containers": [{"name": "web",
           "image": "nginx:1.25", "env": [{"name": "A", "value": "1"}, {"name": "B",
           "value": "2"}, {"name": "INJECTED", "value": "x"}], "ports": [{"containerPort": 80,
           "protocol": "TCP"}], "resources": {"limits": {"cpu": "1", "memory": "1Gi"}},
           "imagePullPolicy": "IfNotPresent", "terminationMessagePath": "/dev/termination-log",
           "terminationMessagePolicy": "File"}]}}}})"),
       false, nullptr},
      {"a replica count the config sets differs from live",
       Patched(kDeploymentConfig, R"({"spec": {"replicas": 3}})"), live, true,
       [](const json& p) { EXPECT_EQ(p["spec"]["replicas"], 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies made before the call, to hold Diff to its promise that the arguments are not changed.
    const json config_before = c.config;
    const json live_before = c.live;
    auto result = Diff(c.config, c.live);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified) << result->normalized_live << "\n"
                                            << result->predicted_live;
    if (c.check) c.check(json::parse(result->predicted_live));
    EXPECT_EQ(c.config, config_before);
    EXPECT_EQ(c.live, live_before);
  }
}

TEST(DiffTest, StatefulSetClaimTemplatesAndServices) {
  const json sts_config = json::parse(R"({"apiVersion": "apps/v1", "kind": "StatefulSet",
    "metadata": {"name": "db"}, "spec": {"serviceName": "db",
      "selector": {"matchLabels": {"app": "db"}},
      "template": {"metadata": {"labels": {"app": "db"}},
        "spec": {"containers": [{"name": "db", "image": "pg:16"}]}},
      "volumeClaimTemplates": [{"metadata": {"name": "data"}, "spec": {"accessModes":
        ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}}]}})");
  // The cluster adds a volume mode and a status to the claim template.
  json sts_live = Patched(sts_config, R"({"spec": {"volumeClaimTemplates": [{"metadata":
    {"name": "data"}, "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests":
    {"storage": "1Gi"}}, "volumeMode": "Filesystem"}, "status": {"phase": "Pending"}}]}})");
  // The claim template in live has volumeMode and status on top of what the config says, and
  // neither may count as a difference.
  auto sts = Diff(sts_config, WithLastApplied(sts_live, sts_config));
  ASSERT_TRUE(sts) << sts.error().message();
  EXPECT_FALSE(sts->modified) << sts->normalized_live << "\n" << sts->predicted_live;

  const json svc_config = json::parse(R"({"apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "web"}, "spec": {"selector": {"app": "web"},
      "ports": [{"name": "http", "port": 80}]}})");
  // The annotation holds the one-port config, so the second Service diff below sees port 443 as
  // new against both last-applied and live.
  const json svc_live = WithLastApplied(
      Patched(svc_config, R"({"metadata": {"namespace": "prod"}, "spec": {"clusterIP":
        "10.0.0.1", "type": "ClusterIP", "sessionAffinity": "None", "ports": [{"name": "http",
        "port": 80, "protocol": "TCP", "targetPort": 80}]}})"),
      svc_config);
  auto same = Diff(svc_config, svc_live);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->modified) << same->normalized_live << "\n" << same->predicted_live;

  // A port added: merged by port number beside the one live has.
  auto added = Diff(Patched(svc_config, R"({"spec": {"ports": [{"name": "http", "port": 80},
      {"name": "https", "port": 443}]}})"),
                    svc_live);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->modified);
  json ports = json::parse(added->predicted_live)["spec"]["ports"];
  ASSERT_EQ(ports.size(), 2u);
  // The config gives just the name and the port. The protocol and the targetPort, here equal to
  // port 443, come from the scheme's defaults applied to the predicted object, and the new entry
  // follows live's port 80.
  EXPECT_EQ(ports[1], json::parse(R"({"name": "https", "port": 443, "protocol": "TCP",
      "targetPort": 443})"));
}

TEST(DiffTest, CustomKindsByJSONMergePatch) {
  const json widget = Widget({{"size", 1}, {"color", "red"}});
  const json widget_live = Patched(widget, R"({"spec": {"extra": "x"}})");
  struct Case {
    std::string name;
    json config;
    json live;
    bool modified;
    json predicted;
  };
  // In the second case last-applied is size 1 and color red, live adds extra, and the config is
  // size 2 alone: size becomes 2, color goes because last-applied had it, and extra stays because
  // last-applied did not. In the third a broken annotation is no error: with no readable
  // last-applied object, color stays in place.
  std::vector<Case> cases = {
      {"a field only live has is no difference", widget, widget_live, false, widget_live},
      {"three-way against the last-applied object", Widget({{"size", 2}}),
       WithLastApplied(widget_live, widget), true,
       WithLastApplied(Widget({{"size", 2}, {"extra", "x"}}), widget)},
      {"an unreadable last-applied annotation leaves the two-way diff", Widget({{"size", 1}}),
       Patched(widget_live, R"({"metadata": {"annotations":
           {"kubectl.kubernetes.io/last-applied-configuration": "{not json"}}})"),
       false, Patched(widget_live, R"({"metadata": {"annotations":
           {"kubectl.kubernetes.io/last-applied-configuration": "{not json"}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Diff(c.config, c.live);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified);
    // Parsed values are compared, which leaves key order and escaping to TextsAreCanonical. The
    // expected objects keep their last-applied annotation, so neither text may lose it.
    EXPECT_EQ(json::parse(result->predicted_live), c.predicted);
    EXPECT_EQ(json::parse(result->normalized_live), c.live);
  }
}

TEST(DiffTest, ChoosesTheWayOfDiffing) {
  // last-applied has a label the config dropped: the three-way diff removes it, the
  // structured-merge diff (no manager owns it) keeps it.
  const json applied = Patched(kDeploymentConfig, R"({"metadata": {"labels": {"old": "x"}}})");
  // The label is set in live's own metadata as well as in the annotation, since a label missing
  // from live would leave nothing to remove or keep.
  const json live = Patched(DeploymentLive(applied), R"({"metadata": {"labels": {"old": "x"}}})");
  // The value is spliced into JSON text unescaped, so it must hold no quotes or backslashes. Two
  // of the calls put the option under test second in a comma-separated list, where it has to be
  // found.
  auto with_option = [&](const std::string& value) {
    return Patched(kDeploymentConfig, R"({"metadata": {"annotations":
        {"zuzure.redodire.re/sync-options": ")" +
                                          value + R"("}}})");
  };
  auto three_way = Diff(with_option("Prune=false, ServerSideApply=false"), live);
  ASSERT_TRUE(three_way) << three_way.error().message();
  EXPECT_TRUE(three_way->modified);

  auto structured = Diff(with_option("Prune=false, ServerSideApply=true"), live);
  ASSERT_TRUE(structured) << structured.error().message();
  EXPECT_TRUE(json::parse(structured->predicted_live)["metadata"]["labels"].contains("old"));

  // The server-side diff is chosen first, and fails without a dry runner.
  auto server = Diff(with_option("ServerSideApply=true"), live, {WithServerSideDiff(true)});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(),
            "error calculating server side diff: serverSideDiff error: serverSideDryRunner is "
            "null");
}

TEST(DiffTest, AbsentSides) {
  const json object = Widget({{"size", 1}});
  // For a failing case the members after error keep their defaults and are not looked at.
  struct Case {
    std::string name;
    std::optional<json> config;
    std::optional<json> live;
    std::string error;  // empty: success
    bool modified;
    std::string normalized_live;
    std::string predicted_live;
  };
  // dump() can stand for the canonical text because nlohmann sorts object keys by default and no
  // string here contains a character that gets escaped.
  std::vector<Case> cases = {
      {"live only", std::nullopt, object, "", false, object.dump(), "null"},
      {"config only", object, std::nullopt, "", true, "null", object.dump()},
      {"neither", std::nullopt, std::nullopt, "both live and config are null objects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Diff(c.config, c.live);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      // A failed result has no value to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->modified, c.modified);
    EXPECT_EQ(result->normalized_live, c.normalized_live);
    EXPECT_EQ(result->predicted_live, c.predicted_live);
  }
}

TEST(DiffTest, TextsAreCanonical) {
  // Keys sorted and <, >, & escaped, whatever order the objects were written in.
  json live = json::parse(R"({"spec":{"z":1,"a":"<a&b>"},"kind":"Widget"})");
  json config = json::parse(R"({"kind":"Widget","spec":{"a":"<a&b>","z":1}})");
  auto result = Diff(config, live);
  ASSERT_TRUE(result) << result.error().message();
  const std::string want = R"({"kind":"Widget","spec":{"a":"\u003ca\u0026b\u003e","z":1}})";
  EXPECT_EQ(result->normalized_live, want);
  EXPECT_EQ(result->predicted_live, want);
  EXPECT_FALSE(result->modified);
}

TEST(DiffArrayTest, PairsByPosition) {
  const json a = Widget({{"size", 1}});
  const json b = Widget({{"size", 2}});
  // Braced lists make temporaries, so these calls pick the overload that consumes its arguments; a
  // and b are copied into the lists and stay usable. The second pair is size 2 against size 1, and
  // that one modified entry is enough to set the flag of the list.
  auto list = DiffArray({a, b}, {a, a});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->diffs.size(), 2u);
  EXPECT_FALSE(list->diffs[0].modified);
  EXPECT_TRUE(list->diffs[1].modified);
  EXPECT_TRUE(list->modified);

  auto mismatched = DiffArray({a, b}, {a, b, a});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "left and right arrays have mismatched lengths");

  // The middle pair has neither side. Its error ends the call, and the result holds no partial
  // list for the first pair.
  auto failing = DiffArray({a, std::nullopt, a}, {a, std::nullopt, a});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "both live and config are null objects");
}

TEST(DiffOptionsTest, DefaultsAndOrder) {
  Options defaults = ApplyOptions({});
  EXPECT_TRUE(defaults.ignore_mutation_webhook);
  EXPECT_FALSE(defaults.ignore_aggregated_roles || defaults.skip_full_normalize ||
               defaults.structured_merge_diff || defaults.server_side_diff);
  EXPECT_EQ(defaults.normalizer, GetNoopNormalizer());
  // Options are applied in list order, so the later WithManager overwrites the earlier one.
  Options twice = ApplyOptions({WithManager("a"), WithManager("b")});
  EXPECT_EQ(twice.manager, "b");
}

}  // namespace
}  // namespace vuvedu::engine::diff
