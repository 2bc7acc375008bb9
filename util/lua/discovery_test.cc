/*
 * Checks which actions a Deployment offers and what running its discovery scripts yields. One VM
 * serves the whole test: it starts without overrides and then gets one for the same kind, so the
 * second half shows a configured script merging with the built-in one. The closing checks cover
 * empty and wrong results.
 */
#include <gtest/gtest.h>

#include <set>

#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

// A set, because the order of discovered actions is not defined.
std::set<std::string> Names(const std::vector<v1alpha1::ResourceAction>& actions) {
  std::set<std::string> names;
  for (const auto& a : actions) names.insert(a.name);
  return names;
}

TEST(LuaTest, Discovery) {
  VM vm;
  auto scripts = vm.GetResourceActionDiscovery(kDeployment);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 1u);
  auto actions = vm.ExecuteResourceActionDiscovery(kDeployment, *scripts);
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  EXPECT_EQ(Names(*actions), (std::set<std::string>{"pause", "restart", "resume", "scale"}));
  for (const auto& a : *actions) {
    EXPECT_FALSE(a.icon_class.empty());
    if (a.name == "resume") {
      EXPECT_TRUE(a.disabled);
    }
    if (a.name == "pause") {
      EXPECT_FALSE(a.disabled);
    }
    if (a.name == "scale") {
      EXPECT_EQ(a.params, (std::vector<v1alpha1::ResourceActionParam>{{"replicas"}}));
    }
  }

  v1alpha1::ResourceOverride merged;
  // `restart` collides with a built-in action and `audit` is new, so one override shows both
  // precedence and addition. Without the merge flag the built-in script would not be expected
  // beside it.
  merged.actions =
      "discovery.lua: |\n  return {restart = {iconClass = 'mine'}, audit = {}}\n"
      "mergeBuiltinActions: true\n";
  vm.resource_overrides["apps/Deployment"] = merged;
  scripts = vm.GetResourceActionDiscovery(kDeployment);
  ASSERT_TRUE(scripts.has_value());
  ASSERT_EQ(scripts->size(), 2u);
  actions = vm.ExecuteResourceActionDiscovery(kDeployment, *scripts);
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  EXPECT_EQ(Names(*actions),
            (std::set<std::string>{"audit", "pause", "restart", "resume", "scale"}));
  for (const auto& a : *actions) {
    if (a.name == "restart") {
      // The configured script runs first and the first offer of a name wins, so the built-in icon
      // must not replace this one.
      EXPECT_EQ(a.icon_class, "mine");
    }
  }

  // A script that offers nothing is a valid empty result, whereas an empty list of scripts is an
  // error.
  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {"return {}"})->size(), 0u);
  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {}).error().message(),
            "no action discovery script provided");
  EXPECT_EQ(vm.ExecuteResourceActionDiscovery(kDeployment, {"return 1"}).error().message(),
            "expect table output from Lua script, not number");
  EXPECT_EQ(VM{}.GetResourceActionDiscovery(Object("v1", "ConfigMap"))->size(), 0u);
}

}  // namespace
}  // namespace vuvedu::lua
