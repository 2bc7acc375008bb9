/*
 * Runs StateDiff, StateDiffs and Normalize on small JSON objects and checks the modified flag, the
 * resulting objects and the error texts. Several tests first show that a pair differs without
 * rules, so that "not modified" with rules cannot come from inputs that were equal anyway. Tests
 * of the cached route keep their entries in an in-memory cache under the application "store",
 * which has to be filled before the StateDiffs call that should see it.
 */
#include "util/vorn/diff/state_diff.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/cache/appstate/appstate.h"
#include "util/cache/inmemory.h"

namespace vuvedu::vorn::diff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every call gives the same group, kind, namespace and name, so all these objects share one cache
// key. An empty `rv` leaves the version out, as on a desired object.
json Deployment(int replicas, std::string rv = "") {
  json d = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","namespace":"shop"},"spec":{"replicas":1}})");
  d["spec"]["replicas"] = replicas;
  if (!rv.empty()) d["metadata"]["resourceVersion"] = rv;
  return d;
}

// For tests that should take the full route through PreDiffNormalize; without arguments there are
// no rules at all.
std::shared_ptr<const DiffConfig> NoCacheConfig(
    std::vector<v1alpha1::ResourceIgnoreDifferences> rules = {},
    std::map<std::string, v1alpha1::ResourceOverride> overrides = {}) {
  auto config = NewDiffConfigBuilder()
                    .WithDiffSettings(std::move(rules), std::move(overrides), false, {})
                    .WithNoCache()
                    .Build();
  EXPECT_TRUE(config) << config.error().message();
  return *config;
}

// The pair differs twice, and each difference is covered from another source: replicas by a jq
// expression of the application, paused by a JSON pointer of the override. The result is
// unmodified only if both sources are applied.
TEST(StateDiffTest, IgnoreRulesAndOverrides) {
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules(1);
  rules[0].group = "apps";
  rules[0].kind = "Deployment";
  rules[0].jq_path_expressions = {".spec.replicas"};
  std::map<std::string, v1alpha1::ResourceOverride> overrides;
  overrides["apps/Deployment"].ignore_differences.json_pointers = {"/spec/paused"};

  json live = Deployment(3);
  json target = Deployment(1);
  target["spec"]["paused"] = true;

  // The control: without rules the same pair counts as modified.
  auto plain = StateDiff(live, target, *NoCacheConfig());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->modified);

  auto ignored = StateDiff(live, target, *NoCacheConfig(rules, overrides));
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_FALSE(ignored->modified) << ignored->normalized_live << " vs " << ignored->predicted_live;
  EXPECT_EQ(live, Deployment(3));  // the caller's objects stay as they were

  // Ignore rules cannot hide an object that does not exist yet. The missing live side appears as
  // the JSON text "null".
  auto created = StateDiff(std::nullopt, target, *NoCacheConfig(rules, overrides));
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->modified);
  EXPECT_EQ(created->normalized_live, "null");
}

// Ignore rules see the objects as the engine compares them: remarshalled, a Secret's stringData
// folded into data, Endpoints ports given their default protocol. Both with and without the
// cache, whose misses take their own path.
TEST(StateDiffTest, IgnoreRulesApplyAfterTheEnginesOwnNormalisation) {
  // Makes a list of one rule. An empty group means the core group, to which Secret and Endpoints
  // belong.
  auto rule = [](std::string group, std::string kind, std::vector<std::string> pointers,
                 std::vector<std::string> jq) {
    v1alpha1::ResourceIgnoreDifferences r;
    r.group = std::move(group);
    r.kind = std::move(kind);
    r.json_pointers = std::move(pointers);
    r.jq_path_expressions = std::move(jq);
    return std::vector<v1alpha1::ResourceIgnoreDifferences>{r};
  };
  json secret_live = json::parse(R"({"apiVersion":"v1","kind":"Secret","type":"Opaque",
    "metadata":{"name":"db","namespace":"shop","resourceVersion":"5"},
    "data":{"user":"YWRtaW4=","password":"cm90YXRlZA=="}})");
  // As written, this object has no data field. /data/password exists here only once stringData has
  // been folded in, so a rule applied before that would miss this side and leave a difference.
  json secret_target = json::parse(R"({"apiVersion":"v1","kind":"Secret","type":"Opaque",
    "metadata":{"name":"db","namespace":"shop"},
    "stringData":{"user":"admin","password":"initial"}})");
  json endpoints_live = json::parse(R"({"apiVersion":"v1","kind":"Endpoints",
    "metadata":{"name":"web","namespace":"shop","resourceVersion":"5"},
    "subsets":[{"addresses":[{"ip":"10.0.0.9"}],"ports":[{"port":80,"protocol":"TCP"}]}]})");
  // The port has no protocol here, while the live one says TCP. The jq rule selects subsets by
  // that protocol, so it matches this side only after the default has been filled in.
  json endpoints_target = json::parse(R"({"apiVersion":"v1","kind":"Endpoints",
    "metadata":{"name":"web","namespace":"shop"},
    "subsets":[{"addresses":[{"ip":"10.0.0.1"}],"ports":[{"port":80}]}]})");
  struct Case {
    std::string name;
    std::vector<v1alpha1::ResourceIgnoreDifferences> rules;
    json live;
    json target;
  };
  // The Secret is tried with a JSON pointer and with jq, since both kinds of rule must run at the
  // same late point.
  const std::vector<Case> cases = {
      {"secret-pointer", rule("", "Secret", {"/data/password"}, {}), secret_live, secret_target},
      {"secret-jq", rule("", "Secret", {}, {".data.password"}), secret_live, secret_target},
      {"endpoints-jq",
       rule("", "Endpoints", {}, {".subsets[] | select(.ports[0].protocol == \"TCP\")"}),
       endpoints_live, endpoints_target},
  };
  auto state = cache::appstate::NewCache(cache::NewCache(cache::NewInMemoryCache(0s)), 1h);
  // An empty stored list is still found, which sends the calls below into DiffArrayCached with
  // every pair a miss. With nothing stored they would take the uncached route and test nothing
  // new.
  std::vector<v1alpha1::ResourceDiff> stored;
  ASSERT_TRUE(state->SetAppManagedResources("store", &stored));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that the case has a difference to ignore in the first place.
    auto plain = StateDiff(c.live, c.target, *NoCacheConfig());
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_TRUE(plain->modified);

    auto ignored = StateDiff(c.live, c.target, *NoCacheConfig(c.rules));
    ASSERT_TRUE(ignored) << ignored.error().message();
    EXPECT_FALSE(ignored->modified)
        << ignored->normalized_live << " vs " << ignored->predicted_live;

    auto cached = NewDiffConfigBuilder()
                      .WithDiffSettings(c.rules, {}, false, {})
                      .WithCache(state, "store")
                      .Build();
    ASSERT_TRUE(cached);
    // Same pair and rules as above, so the two routes must agree.
    auto from_cache = StateDiffs({c.live}, {c.target}, **cached);
    ASSERT_TRUE(from_cache) << from_cache.error().message();
    EXPECT_FALSE(from_cache->modified);
  }
}

// YAML such as `name: 2024` gives numbers where texts belong: such objects are diffed, never a
// failure of the program.
TEST(StateDiffTest, NumbersWhereNamesBelong) {
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules(1);
  rules[0].group = "apps";
  rules[0].kind = "Deployment";
  rules[0].jq_path_expressions = {".spec.replicas"};
  rules[0].managed_fields_managers = {"hpa"};
  auto config = NewDiffConfigBuilder()
                    .WithDiffSettings(rules, {}, false, {})
                    .WithTracking("app.kubernetes.io/instance", "annotation")
                    .WithNoCache()
                    .Build();
  ASSERT_TRUE(config);
  json target = Deployment(1);
  target["metadata"]["name"] = 2024;
  target["metadata"]["namespace"] = 7;
  // Copied after the numbers are set, so both sides carry the same odd name and namespace and
  // differ only in what follows.
  json live = target;
  live["spec"]["replicas"] = 3;
  // A number where the tracking label's text belongs. It is on the live side only, so it must
  // cause neither a failure nor a difference.
  live["metadata"]["labels"] = {{"app.kubernetes.io/instance", 5}};

  // Without a live side the pair skips the managed-fields step; the second comparison below goes
  // through it.
  auto created = StateDiff(std::nullopt, target, **config);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->modified);
  auto pair = StateDiff(live, target, **config);
  ASSERT_TRUE(pair) << pair.error().message();
  // Replicas 3 against 1 is covered by the jq rule, and nothing else may show as different.
  EXPECT_FALSE(pair->modified) << pair->normalized_live << " vs " << pair->predicted_live;
}

TEST(StateDiffTest, TrustedManagersAndTrackingAlignment) {
  std::vector<v1alpha1::ResourceIgnoreDifferences> rules(1);
  rules[0].group = "apps";
  rules[0].kind = "Deployment";
  rules[0].managed_fields_managers = {"hpa"};
  json live = Deployment(5);
  // Records "hpa" as the owner of spec.replicas. The rule names that manager and no path, so this
  // entry is what links the rule to the field.
  live["metadata"]["managedFields"] = json::parse(R"([{"manager":"hpa","operation":"Update",
    "apiVersion":"apps/v1","fieldsType":"FieldsV1","fieldsV1":{"f:spec":{"f:replicas":{}}}}])");
  // The two sides carry the mark of the same application in different places: the live object in a
  // label, the desired one in an annotation.
  live["metadata"]["labels"] = {{"app.kubernetes.io/instance", "store"}};
  json target = Deployment(2);
  target["metadata"]["annotations"] = {
      {"zuzure.redodire.re/tracking-id", "store:apps/Deployment:shop/web"}};
  auto config = NewDiffConfigBuilder()
                    .WithDiffSettings(rules, {}, false, {})
                    .WithTracking("app.kubernetes.io/instance", "annotation")
                    .WithNoCache()
                    .Build();
  ASSERT_TRUE(config);
  // Normalize is used rather than StateDiff because it shows what became of each side, not just
  // whether they differ.
  auto normalized = Normalize({live}, {target}, config->get());
  ASSERT_TRUE(normalized) << normalized.error().message();
  const json& nl = *normalized->lives[0];
  // The field is gone from both sides. Removing it from the live object alone would leave the
  // desired 2 as a difference.
  EXPECT_FALSE(nl.contains(json::json_pointer("/spec/replicas"))) << nl.dump();
  EXPECT_FALSE(normalized->targets[0]->contains(json::json_pointer("/spec/replicas")));
  // Moving from label to annotation tracking shows no difference in the mark.
  EXPECT_EQ(nl["metadata"]["annotations"], target["metadata"]["annotations"]);
  // The mark was the only label, and the emptied map is expected to go with it.
  EXPECT_FALSE(nl["metadata"].contains("labels"));

  // An absent side must stay absent and not turn into an empty object or a JSON null.
  auto absent = Normalize({std::nullopt}, {target}, config->get());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->lives[0]);
  EXPECT_TRUE(absent->targets[0]);

  // Two live objects against one target. Normalize returns this text without a prefix.
  auto mismatched = Normalize({live, live}, {target}, config->get());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "left and right arrays have mismatched lengths");
  // The null configuration is reported before the lists are looked at, so empty ones will do.
  auto nil = Normalize({}, {}, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "preDiffNormalize error: diffConfig can not be nil");
}

TEST(StateDiffTest, CachedResultsByResourceVersion) {
  auto state = cache::appstate::NewCache(cache::NewCache(cache::NewInMemoryCache(0s)), 1h);
  auto config = NewDiffConfigBuilder().WithDiffSettings({}, {}, false, {}).WithCache(state, "store").Build();
  ASSERT_TRUE(config);
  json cm = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"cfg","namespace":"shop"},"data":{"k":"v"}})");

  // Nothing stored: every pair is diffed.
  auto fresh = StateDiffs({Deployment(1, "7")}, {Deployment(1)}, **config);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->modified);

  // Stored results that claim differences the objects do not have: reuse is visible.
  std::vector<v1alpha1::ResourceDiff> stored(2);
  // Matches the key read from the Deployment: "apps/v1" gives group "apps", and the other three
  // fields come straight from the object.
  stored[0].group = "apps";
  stored[0].kind = "Deployment";
  stored[0].namespace_ = "shop";
  stored[0].name = "web";
  stored[0].resource_version = "7";
  stored[0].modified = true;
  stored[0].normalized_live_state = "cached-live";
  stored[0].predicted_live_state = "cached-predicted";
  // The group stays empty because "v1" has no slash.
  stored[1].kind = "ConfigMap";
  stored[1].namespace_ = "shop";
  stored[1].name = "cfg";
  stored[1].modified = true;  // empty version: serves a pair without a live object
  ASSERT_TRUE(state->SetAppManagedResources("store", &stored));

  // Pair 0 hits the first entry by key and version "7". Pair 1 has no live side, so its key comes
  // from the ConfigMap and its empty version matches the second entry.
  auto cached = StateDiffs({Deployment(1, "7"), std::nullopt}, {Deployment(1), cm}, **config);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_TRUE(cached->modified);
  // No real diff could produce these texts, so they prove that the stored entry was used.
  EXPECT_EQ(cached->diffs[0].normalized_live, "cached-live");
  EXPECT_EQ(cached->diffs[0].predicted_live, "cached-predicted");
  EXPECT_TRUE(cached->diffs[1].modified);

  // A new resource version: diffed afresh.
  auto changed = StateDiffs({Deployment(1, "8")}, {Deployment(1)}, **config);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->modified);
  EXPECT_NE(changed->diffs[0].normalized_live, "cached-live");

  // A stored empty list takes the cached path and diffs every pair.
  std::vector<v1alpha1::ResourceDiff> empty;
  ASSERT_TRUE(state->SetAppManagedResources("store", &empty));
  // Replicas 1 against 2 is a real difference, and only a new diff can report it, as nothing is
  // stored.
  auto none = StateDiffs({Deployment(1, "7")}, {Deployment(2)}, **config);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->modified);
}

TEST(StateDiffTest, Errors) {
  // Build refuses a configuration for which nothing has been set, so this never gets as far as a
  // diff.
  auto fresh = NewDiffConfigBuilder().Build();
  ASSERT_FALSE(fresh);
  std::vector<v1alpha1::ResourceIgnoreDifferences> bad(1);
  bad[0].kind = "*";
  bad[0].group = "*";
  // The brackets are never closed. The expression is rejected while the normaliser is being built,
  // before any object is looked at, which explains the prefix expected below.
  bad[0].jq_path_expressions = {".spec[["};
  auto result = StateDiffs({Deployment(1)}, {Deployment(2)}, *NoCacheConfig(bad));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("failed to create diff normalizer: "))
      << result.error().message();
  // The lengths are checked before any pair is read. One live object against no target fails,
  // rather than being treated as a pair with an absent side.
  auto mismatched = StateDiffs({Deployment(1)}, {}, *NoCacheConfig());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "left and right arrays have mismatched lengths");
}

// A custom resource's pod template is remarshalled as a PodSpec (the known-types default for
// Rollouts): fields of current Kubernetes releases must survive it, so that a change in any of
// them shows as a difference, and equal objects still compare equal.
TEST(StateDiffTest, RolloutPodTemplatesKeepCurrentFields) {
  auto rollout = [](const json& pointer_value, const std::string& pointer) {
    json r = json::parse(R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Rollout",
      "metadata":{"name":"r","namespace":"shop"},
      "spec":{"template":{"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
    if (!pointer.empty()) {
      // The pointer is completed to a path from the root: "/os" becomes "/spec/template/spec/os".
      // Assigning through it creates a missing last key, while "/containers/0/..." relies on the
      // one container in the base object.
      r[json::json_pointer("/spec/template/spec" + pointer)] = pointer_value;
    }
    return r;
  };
  struct Case {
    std::string pointer;  // below the pod spec
    // Two values for the same field. `live` also serves for both sides in the second comparison.
    json live, target;
  } cases[] = {
      {"/volumes", json::parse(R"([{"name":"v","csi":{"driver":"a.csi.k8s.io"}}])"),
       json::parse(R"([{"name":"v","csi":{"driver":"b.csi.k8s.io"}}])")},
      {"/volumes", json::parse(R"([{"name":"v","ephemeral":{"volumeClaimTemplate":{"spec":{
         "storageClassName":"fast"}}}}])"),
       json::parse(R"([{"name":"v","ephemeral":{"volumeClaimTemplate":{"spec":{
         "storageClassName":"slow"}}}}])")},
      // A field only the live side has is no difference, so the desired side adds it here.
      {"/initContainers", json::parse(R"([{"name":"p","image":"p"}])"),
       json::parse(R"([{"name":"p","image":"p","restartPolicy":"Always"}])")},
      {"/containers/0/livenessProbe", json::parse(R"({"grpc":{"port":9000}})"),
       json::parse(R"({"grpc":{"port":9001}})")},
      {"/containers/0/lifecycle", json::parse(R"({"preStop":{"sleep":{"seconds":5}}})"),
       json::parse(R"({"preStop":{"sleep":{"seconds":10}}})")},
      {"/containers/0/resizePolicy",
       json::parse(R"([{"resourceName":"cpu","restartPolicy":"NotRequired"}])"),
       json::parse(R"([{"resourceName":"cpu","restartPolicy":"RestartContainer"}])")},
      {"/os", json::parse(R"({"name":"linux"})"), json::parse(R"({"name":"windows"})")},
      {"/schedulingGates", json::parse(R"([{"name":"a"}])"), json::parse(R"([{"name":"b"}])")},
      {"/hostUsers", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer + ": " + c.live.dump());
    // If remarshalling dropped the field, it would vanish from both sides and the pair would look
    // equal, so a reported difference shows that the field was kept.
    auto changed = StateDiff(rollout(c.live, c.pointer), rollout(c.target, c.pointer),
                             *NoCacheConfig());
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(changed->modified) << changed->normalized_live;
    // The opposite check: the field must not cause a difference when both sides agree.
    auto same = StateDiff(rollout(c.live, c.pointer), rollout(c.live, c.pointer),
                          *NoCacheConfig());
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_FALSE(same->modified);
    // Equality alone would also hold if the field were lost or altered on both sides alike, so its
    // value is compared with what went in.
    EXPECT_EQ(json::parse(same->normalized_live)[json::json_pointer("/spec/template/spec" +
                                                                     c.pointer)],
              c.live);
  }
}

}  // namespace
}  // namespace vuvedu::vorn::diff
