// Resource customisations in Lua 5.1: health checks, action discovery and actions.
//
// Scripts come from the installation's resource overrides (keyed "<group>/<kind>", the kind
// alone for the core group; keys may be glob patterns) and from the built-in scripts compiled
// into the program (resource_customizations/). Configured scripts win; for actions an override
// can also add to the built-in ones.
//
//   lua::VM vm{.resource_overrides = overrides};
//   auto script = vm.GetHealthScript(live);                 // {text, use_open_libs}
//   if (script && !script->text.empty()) {
//     auto health = vm.ExecuteHealthLua(live, script->text);
//   }
//   auto discovery = vm.GetResourceActionDiscovery(live);   // then ExecuteResourceActionDiscovery
//   auto action = vm.GetResourceAction(live, "restart");     // then ExecuteResourceAction
//
// Every script runs in a sandboxed interpreter (see runner.h): it sees the object as the global
// `obj` and the action's parameters as strings in `actionParams`, cannot load native code, read
// files or run commands, and is stopped after one second. Runs are independent and may proceed
// on any number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/health/health.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "util/errors/errors.h"

namespace vuvedu::apiclient::application {
struct ResourceActionParameters;
}

namespace vuvedu::lua {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using HealthStatus = engine::health::HealthStatus;
using ResourceActionParameters = apiclient::application::ResourceActionParameters;

// The error of a built-in script that does not exist ("built-in script does not exist"); test
// for it with errors::Is.
const errors::Error& ErrScriptDoesNotExist();

// What an action does to one object: "patch" or "create".
enum class K8SOperation { kPatch, kCreate };

// One object an action changes. JSON: {"resource": <object>, "operation": "patch"|"create"}.
struct ImpactedResource {
  std::shared_ptr<nlohmann::json> unstructured_obj;
  K8SOperation operation = K8SOperation::kPatch;
};

// A health script and whether it runs with the interpreter's full standard library.
struct HealthScript {
  std::string text;  // empty: there is no script
  bool use_open_libs = false;
};

// The override key of a group and kind: "<group>/<kind>", or the kind alone for the core group.
// The version is not used.
std::string GetConfigMapKey(std::string_view group, std::string_view version,
                            std::string_view kind);

// Decodes a JSON list of impacted resources. An empty text or "null" gives an empty list. An
// operation other than the JSON texts "patch" and "create" fails with
// "unsupported operation: <raw JSON text>".
errors::Result<std::vector<ImpactedResource>> UnmarshalToImpactedResources(std::string_view text);

struct VM {
  std::map<std::string, v1alpha1::ResourceOverride> resource_overrides;
  // Open the interpreter's full standard library for action and discovery scripts.
  bool use_open_libs = false;

  // The health script of `obj`: a configured override of its key, then a configured override
  // whose key (a glob) matches, then the built-in script of its key, then the first built-in
  // wildcard directory (in byte order) whose pattern matches. Built-in scripts run with the
  // full standard library. No script: an empty text.
  errors::Result<HealthScript> GetHealthScript(const nlohmann::json& obj) const;

  // Runs a health script. A returned table gives its "status" and "message" (a status outside
  // the six codes gives "Unknown", "Lua returned an invalid health status"; an empty table or
  // fields of the wrong type give an empty status); nil gives an empty status; anything else
  // fails with "expect table output from Lua script, not <type>".
  errors::Result<HealthStatus> ExecuteHealthLua(const nlohmann::json& obj, std::string_view script,
                                                bool use_open_libs) const;

  // The discovery scripts of `obj`: the configured one (first, when it merges with the built-in
  // ones), then the built-in one.
  errors::Result<std::vector<std::string>> GetResourceActionDiscovery(
      const nlohmann::json& obj) const;

  // Runs discovery scripts in order; an action offered by several comes from the first. The
  // order of the result is not defined.
  errors::Result<std::vector<v1alpha1::ResourceAction>> ExecuteResourceActionDiscovery(
      const nlohmann::json& obj, const std::vector<std::string>& scripts) const;

  // The definition of action `name`: the configured one, else the built-in script (missing:
  // ErrScriptDoesNotExist).
  errors::Result<v1alpha1::ResourceActionDefinition> GetResourceAction(const nlohmann::json& obj,
                                                                       std::string_view name) const;

  // Runs an action script. A returned object is the patched `obj`; a returned list holds
  // impacted resources. Objects to patch are repaired against `obj` where the encoding of empty
  // tables turned an object into a list (see CleanReturnedObj).
  errors::Result<std::vector<ImpactedResource>> ExecuteResourceAction(
      const nlohmann::json& obj, std::string_view script,
      const std::vector<ResourceActionParameters>& params) const;
};

// Health from the installation's overrides, for the health assessment.
class ResourceHealthOverrides : public engine::health::HealthOverride {
 public:
  explicit ResourceHealthOverrides(std::map<std::string, v1alpha1::ResourceOverride> overrides)
      : vm_{std::move(overrides), false} {}
  errors::Result<std::optional<HealthStatus>> GetResourceHealth(
      const nlohmann::json& obj) const override;

 private:
  VM vm_;
};

// Repairs `new_obj` against `old_obj` in place: where both hold a key, objects are repaired
// recursively, and an empty list standing where `old_obj` has an object becomes an empty object;
// lists are repaired element by element against the old list.
void CleanReturnedObj(nlohmann::json& new_obj, const nlohmann::json& old_obj);

}  // namespace vuvedu::lua
