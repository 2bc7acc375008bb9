/*
 * Covers health scripts in two stages: which script is chosen for an object, and what status the
 * chosen one yields. The lookup test recognises a script by a piece of its text and runs nothing.
 * The second test goes through the engine's health assessment with `ResourceHealthOverrides`,
 * first without overrides, so that the results come from built-in scripts, and then with a script
 * that fails.
 */
#include <gtest/gtest.h>

#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

v1alpha1::ResourceOverride HealthOverride(std::string script) {
  v1alpha1::ResourceOverride o;
  o.health_lua = std::move(script);
  return o;
}

TEST(LuaTest, HealthScriptLookupOrder) {
  VM vm;
  vm.resource_overrides["apps/Deployment"] = v1alpha1::ResourceOverride{};  // no health script
  // This pattern fits both Deployment and StatefulSet. Deployment ends up here because its exact
  // entry has no script, while StatefulSet has its own, which must win.
  vm.resource_overrides["apps/*"] = HealthOverride("return {status = 'Healthy', message = 'apps'}");
  vm.resource_overrides["apps/StatefulSet"] = HealthOverride("return {status = 'Suspended'}");
  // The flag belongs to the single override: the wildcard entries keep the default false, which
  // the cases below check along with the text.
  vm.resource_overrides["apps/StatefulSet"].use_open_libs = true;
  // Covers Cluster alone, so a Machine in the same group has to fall through to the built-in
  // wildcard directory.
  vm.resource_overrides["*.x-k8s.io/Cluster"] = HealthOverride("return {status = 'Degraded'}");

  struct Case {
    json obj;
    std::string contains;  // a piece of the script text; empty: no script
    bool use_open_libs;
  };
  std::vector<Case> cases = {
      {Object("apps/v1", "Deployment"), "'apps'", false},     // wildcard override
      {Object("apps/v1", "StatefulSet"), "Suspended", true},  // exact override
      {Object("cluster.x-k8s.io/v1beta1", "Cluster"), "Degraded", false},
      {Object("cluster.x-k8s.io/v1beta1", "Machine"), "SIG groups", true},  // built-in wildcard
      {Object("gateway.networking.k8s.io/v1", "HTTPRoute"), "per parent", true},  // group/_
      {Object("batch/v1", "CronJob"), "spec.suspend", true},                      // built-in exact
      {Object("v1", "ConfigMap"), "", false},
      {Object("x-k8s.io/v1", "Thing"), "", false},  // the suffix pattern needs a dot before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obj.dump());
    auto script = vm.GetHealthScript(c.obj);
    ASSERT_TRUE(script.has_value()) << script.error().message();
    // Needs its own branch, because searching for an empty string succeeds in any text and would
    // hide a script found by mistake.
    if (c.contains.empty()) {
      EXPECT_EQ(script->text, "");
    } else {
      EXPECT_NE(script->text.find(c.contains), std::string::npos) << script->text;
    }
    EXPECT_EQ(script->use_open_libs, c.use_open_libs);
  }
  // The version does not appear in the key, and the core group contributes neither a name nor a
  // slash.
  EXPECT_EQ(GetConfigMapKey("", "v1", "ConfigMap"), "ConfigMap");
  EXPECT_EQ(GetConfigMapKey("apps", "v1", "Deployment"), "apps/Deployment");
}

TEST(LuaTest, BuiltInHealthScripts) {
  struct Case {
    const char* object;
    const char* status;
    const char* message;
  };
  // Each object carries just the fields its script is expected to read. In the disruption budget,
  // 1 healthy pod against 2 desired must give Degraded and the message "1 of 2 required pods are
  // healthy".
  std::vector<Case> cases = {
      {R"({"apiVersion":"batch/v1","kind":"CronJob","spec":{"suspend":true}})", "Suspended",
       "CronJob is suspended"},
      {R"({"apiVersion":"policy/v1","kind":"PodDisruptionBudget","status":{"currentHealthy":1,"desiredHealthy":2}})",
       "Degraded", "1 of 2 required pods are healthy"},
      {R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","status":{"conditions":[
           {"type":"Established","status":"True","message":"ok"}]}})",
       "Healthy", "ok"},
      {R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Application","status":{"health":{"status":"Degraded","message":"m"}}})",
       "Degraded", "m"},
      {R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1","kind":"Machine","status":{"conditions":[
           {"type":"Ready","status":"False","severity":"Error","message":"no capacity"}]}})",
       "Degraded", "no capacity"},
      {R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"HTTPRoute","status":{"parents":[
           {"conditions":[{"type":"Accepted","status":"True"},{"type":"ResolvedRefs","status":"True"}]}]}})",
       "Healthy", ""},
  };
  // With no overrides configured, a script found for a case can only be a built-in one.
  ResourceHealthOverrides overrides({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto result = engine::health::GetResourceHealth(json::parse(c.object), &overrides);
    // Checked before the status, so that a script failure shows its own message and not just a
    // mismatch.
    ASSERT_FALSE(result.error) << result.error->message();
    ASSERT_TRUE(result.health);
    EXPECT_EQ(result.health->status, c.status);
    EXPECT_EQ(result.health->message, c.message);
  }
  // Kinds without a script fall through to the built-in checks, or to nothing.
  auto config_map = engine::health::GetResourceHealth(Object("v1", "ConfigMap"), &overrides);
  EXPECT_FALSE(config_map.health);
  // A failing override script makes the object Unknown.
  ResourceHealthOverrides broken({{"ConfigMap", HealthOverride("error('bad', 0)")}});
  auto failed = engine::health::GetResourceHealth(Object("v1", "ConfigMap"), &broken);
  // A failure sets both members: the error itself, and an Unknown health that carries its message.
  ASSERT_TRUE(failed.health && failed.error);
  EXPECT_EQ(failed.health->status, "Unknown");
  EXPECT_EQ(failed.health->message, "bad");
}

}  // namespace
}  // namespace vuvedu::lua
