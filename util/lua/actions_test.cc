/*
 * Runs built-in and inline action scripts against a Deployment fixture and checks the impacted
 * resources that come back. The first test follows the two steps a caller takes, looking an action
 * up by name and then running its text, while the second passes script text directly to reach
 * other operations and return values. The last calls the repair of empty tables without an
 * interpreter, so a failure there points at the repair and not at the encoding.
 */
#include <gtest/gtest.h>

#include "pkg/apiclient/application/application.h"
#include "util/lua/lua.h"
#include "util/lua/lua_testing.h"

namespace vuvedu::lua {
namespace {

using namespace ::vuvedu::lua::testing;
using nlohmann::json;

std::vector<apiclient::application::ResourceActionParameters> Params(
    std::initializer_list<std::pair<const char*, const char*>> list) {
  // Values stay text even when they look numeric, because scripts receive their parameters as
  // strings.
  std::vector<apiclient::application::ResourceActionParameters> out;
  for (auto [name, value] : list) out.push_back({name, value});
  return out;
}

TEST(LuaTest, BuiltInActions) {
  VM vm;
  auto scale = vm.GetResourceAction(kDeployment, "scale");
  ASSERT_TRUE(scale.has_value());
  // The parameter goes in as the text "3" and must come out as the number 3, so the conversion has
  // to happen within the run.
  auto scaled =
      vm.ExecuteResourceAction(kDeployment, scale->action_lua, Params({{"replicas", "3"}}));
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
  ASSERT_EQ(scaled->size(), 1u);
  // This refers into the object owned by `scaled`, which therefore has to stay alive for the
  // checks below.
  const json& patched = *(*scaled)[0].unstructured_obj;
  EXPECT_EQ((*scaled)[0].operation, K8SOperation::kPatch);
  EXPECT_EQ(patched["spec"]["replicas"], 3);
  // The empty selector map was an empty Lua table; it comes back as an object, not a list.
  EXPECT_EQ(patched["spec"]["selector"]["matchLabels"], json::object());
  // The whole message is compared, so a script name or line number in front of it would fail here.
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, scale->action_lua, Params({{"replicas", "-1"}}))
                .error()
                .message(),
            "invalid number of replicas: -1");

  auto restart = vm.GetResourceAction(kDeployment, "restart");
  ASSERT_TRUE(restart.has_value());
  auto restarted = vm.ExecuteResourceAction(kDeployment, restart->action_lua, {});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  // A missing annotation yields the empty default and fails the length check below with a readable
  // value. The length fits a UTC time to the second: 10 characters of date, a T, 8 of time and a Z
  // make 20.
  std::string stamp = (*restarted)[0]
                          .unstructured_obj->at("/spec/template/metadata/annotations"_json_pointer)
                          .value("kubectl.kubernetes.io/restartedAt", "");
  EXPECT_EQ(stamp.size(), 20u) << stamp;

  for (const char* name : {"pause", "resume"}) {
    auto action = vm.GetResourceAction(kDeployment, name);
    ASSERT_TRUE(action.has_value());
    auto result = vm.ExecuteResourceAction(kDeployment, action->action_lua, {});
    ASSERT_TRUE(result.has_value());
    // `at` throws when the script leaves the field out, so a missing `paused` cannot pass for
    // false on resume.
    EXPECT_EQ((*result)[0].unstructured_obj->at("spec").at("paused"), std::string(name) == "pause");
  }
  auto missing = vm.GetResourceAction(kDeployment, "explode");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), ErrScriptDoesNotExist()));
}

TEST(LuaTest, ActionsCreatePatchAndDelete) {
  VM vm;
  // The script stores the Lua type of the parameter in a label, which makes visible from outside
  // that "3" arrived as a string.
  const char* script = R"(
    local job = {apiVersion = "batch/v1", kind = "Job", metadata = {name = obj.metadata.name .. "-job"},
                 spec = {template = {metadata = {labels = {}}}}}
    obj.metadata.labels = {replicas = actionParams["replicas"], kind = type(actionParams["replicas"])}
    return {{operation = "create", resource = job}, {operation = "patch", resource = obj}}
  )";
  auto result = vm.ExecuteResourceAction(kDeployment, script, Params({{"replicas", "3"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].operation, K8SOperation::kCreate);
  // Objects to create are taken as made: the empty table stays a list.
  EXPECT_EQ((*result)[0].unstructured_obj->at("/spec/template/metadata/labels"_json_pointer),
            json::array());
  EXPECT_EQ((*result)[1].operation, K8SOperation::kPatch);
  const json& patched = *(*result)[1].unstructured_obj;
  EXPECT_EQ(patched["metadata"]["labels"], (json{{"replicas", "3"}, {"kind", "string"}}));
  EXPECT_EQ(patched["spec"]["selector"]["matchLabels"], json::object());

  auto deleted =
      vm.ExecuteResourceAction(kDeployment, "return {{operation = 'delete', resource = obj}}", {});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "unsupported operation: \"delete\"");
  // An empty table encodes as an empty list, so it means no impacted resources and not an empty
  // patched object. Returning nil is an error instead.
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, "return {}", {})->size(), 0u);
  EXPECT_EQ(vm.ExecuteResourceAction(kDeployment, "return nil", {}).error().message(),
            "expect table output from Lua script, not nil");

  auto decoded =
      UnmarshalToImpactedResources(R"([{"resource":{"kind":"Pod"},"operation":"create"}])");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)[0].operation, K8SOperation::kCreate);
  EXPECT_EQ(UnmarshalToImpactedResources("null")->size(), 0u);
  // The operation is matched by its exact JSON text, so one capital letter is enough to fail, and
  // the quotes are part of the message.
  EXPECT_EQ(
      UnmarshalToImpactedResources(R"([{"resource":{},"operation":"Patch"}])").error().message(),
      "unsupported operation: \"Patch\"");
}

TEST(LuaTest, CleanReturnedObj) {
  // Only empty lists facing an old object change: `b`, and `d` and `x` inside lists. `e` faces a
  // number, `keep` was a list before, `s` is not empty, and `new` and `only` have no old
  // counterpart, so these stay as they are.
  json old_obj = json::parse(R"({"a": {"b": {}, "c": [{"d": {}}, {"e": 1}], "keep": [], "s": {}},
                                 "list": [[{"x": {}}]]})");
  json new_obj = json::parse(R"({"a": {"b": [], "c": [{"d": []}, {"e": []}], "keep": [], "s": [1],
                                       "new": []},
                                 "list": [[{"x": []}]], "only": []})");
  CleanReturnedObj(new_obj, old_obj);
  EXPECT_EQ(new_obj, json::parse(R"({"a": {"b": {}, "c": [{"d": {}}, {"e": []}], "keep": [],
                                          "s": [1], "new": []},
                                    "list": [[{"x": {}}]], "only": []})"));
}

}  // namespace
}  // namespace vuvedu::lua
