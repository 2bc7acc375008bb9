/*
 * Checks the exact settings JSON of an override, its way back through JSON and protobuf, and the
 * decoding of its actions text, with malformed YAML in both places.
 */
#include "pkg/apis/application/v1alpha1/resource_override.h"

#include <gtest/gtest.h>

namespace vuvedu::application::v1alpha1 {
namespace {

TEST(ResourceOverride, OwnJSONForm) {
  ResourceOverride o;
  o.health_lua = "return hs";
  // Both rules must appear though neither was set, and their YAML keys come out in alphabetical
  // order, not in table order.
  EXPECT_EQ(codec::ToJSON(o),
            R"({"health.lua":"return hs",)"
            R"("ignoreDifferences":"jqPathExpressions: null\njsonPointers: null\nmanagedFieldsManagers: null\n",)"
            R"("ignoreResourceUpdates":"jqPathExpressions: null\njsonPointers: null\nmanagedFieldsManagers: null\n"})");

  auto read = codec::FromJSON<ResourceOverride>(
      R"({"health.lua":"x","ignoreDifferences":"jsonPointers:\n- /spec/replicas\n",)"
      R"("knownTypeFields":[{"field":"spec.cpu","type":"cpu"}]})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->health_lua, "x");
  EXPECT_EQ(read->ignore_differences.json_pointers, std::vector<std::string>{"/spec/replicas"});
  // The input has no ignoreResourceUpdates key, so the record must stay at its default.
  EXPECT_EQ(read->ignore_resource_updates, OverrideIgnoreDiff{});
  EXPECT_EQ(read->known_type_fields.size(), 1u);

  auto back = codec::FromProto<ResourceOverride>(codec::ToProto(*read));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *read);
  // The outer JSON is valid; the failure has to come from the unclosed YAML list inside the
  // string.
  EXPECT_FALSE(codec::FromJSON<ResourceOverride>(R"({"ignoreDifferences":"a: [")"));
}

TEST(ResourceOverride, Actions) {
  ResourceOverride o;
  ResourceActions actions;
  ASSERT_TRUE(o.GetActions(&actions));
  EXPECT_EQ(actions, ResourceActions{});
  o.actions = "discovery.lua: return {}\ndefinitions:\n- name: restart\n  action.lua: return obj\n";
  ASSERT_TRUE(o.GetActions(&actions));
  EXPECT_EQ(actions.action_discovery_lua, "return {}");
  ASSERT_EQ(actions.definitions.size(), 1u);
  EXPECT_EQ(actions.definitions[0].action_lua, "return obj");
  // The open bracket is not closed, so parsing fails.
  o.actions = "definitions: [\n- name: x\n";
  EXPECT_FALSE(o.GetActions(&actions));
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
