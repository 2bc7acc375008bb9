// Finding and running action discovery and action scripts.
#include <algorithm>

#include "pkg/apiclient/application/application.h"
#include "util/gofmt/gofmt.h"
#include "util/lua/lua.h"
#include "util/lua/runner.h"
#include "util/lua/scripts.h"

namespace vuvedu::lua {

namespace {

// Turns the parameters into name/value pairs with unique names. A repeated name keeps its first
// position but takes the last value: a=1, b=2, a=3 gives a=3, b=2.
ActionParams ToParams(const std::vector<ResourceActionParameters>& params) {
  ActionParams out;
  out.reserve(params.size());
  for (const auto& p : params) {
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.name; });
    if (it != out.end()) {
      it->second = p.value;
    } else {
      out.emplace_back(p.name, p.value);
    }
  }
  return out;
}

}  // namespace

// Collects the discovery scripts for the object's kind, the configured override before the
// built-in one. That order matters, because ExecuteResourceActionDiscovery keeps the first action
// it sees under a name. The list may come back empty, which that method reports as an error.
errors::Result<std::vector<std::string>> VM::GetResourceActionDiscovery(const Json& obj) const {
  std::string key = KeyOf(obj);
  std::vector<std::string> scripts;
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.actions.empty()) {
    v1alpha1::ResourceActions actions;
    if (auto st = it->second.GetActions(&actions); !st) return std::unexpected(st.error());
    scripts.push_back(actions.action_discovery_lua);
    // Without merging, the override replaces the built-in script, which is then not even looked
    // up.
    if (!actions.merge_builtin_actions) return scripts;
  }
  auto builtin = BuiltIn(key + "/actions/discovery.lua");
  if (builtin) {
    // A kind without a built-in script is normal and adds nothing; any other failure to fetch it
    // is returned.
    scripts.push_back(std::move(*builtin));
  } else if (!errors::Is(builtin.error(), ErrScriptDoesNotExist())) {
    return errors::Fail(
        gofmt::Errorf("error while fetching predefined lua scripts: %w", builtin.error()));
  }
  return scripts;
}

errors::Result<std::vector<v1alpha1::ResourceAction>> VM::ExecuteResourceActionDiscovery(
    const Json& obj, const std::vector<std::string>& scripts) const {
  if (scripts.empty()) return errors::Fail("no action discovery script provided");
  std::vector<v1alpha1::ResourceAction> actions;
  for (const auto& script : scripts) {
    auto result = RunScript(obj, script, use_open_libs, {});
    if (!result) return std::unexpected(result.error());
    // Two separate failures: no table at all means the script returned another type, while a table
    // holding an error means its conversion failed.
    if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
    if (!*result->table) {
      return errors::Fail(
          gofmt::Errorf("error in converting to lua table: %w", result->table->error()));
    }
    const Json& table = **result->table;
    // A Lua table does not say whether it is a list or a map, so an empty one can arrive as an
    // empty array; it means that this script offers no actions.
    if (table.is_array() && table.empty()) continue;
    if (!table.is_object()) {
      return errors::Fail(gofmt::Errorf(
          "error unmarshaling action table: %w",
          errors::New("cannot decode a JSON {} as a table of actions", table.type_name())));
    }
    for (auto it = table.begin(); it != table.end(); ++it) {
      // Keys within one table are unique, so a match comes from an earlier script. The later entry
      // is skipped before it is decoded, so its contents cannot cause an error.
      bool known = std::any_of(actions.begin(), actions.end(),
                               [&](const auto& a) { return a.name == it.key(); });
      if (known) continue;
      v1alpha1::ResourceAction action;
      action.name = it.key();
      if (it->is_object()) {
        auto disabled = it->find("disabled");
        if (disabled != it->end() && disabled->is_boolean())
          action.disabled = disabled->get<bool>();
      }
      // An action written as an empty table, such as restart = {}, can likewise arrive as an
      // array; it is kept with just its name instead of being decoded.
      if (!it->is_array()) {
        if (auto st = codec::FromJSONValue(*it, action); !st) {
          return errors::Fail(gofmt::Errorf("error unmarshaling resource action: %w", st.error()));
        }
      }
      actions.push_back(std::move(action));
    }
  }
  return actions;
}

errors::Result<v1alpha1::ResourceActionDefinition> VM::GetResourceAction(
    const Json& obj, std::string_view name) const {
  std::string key = KeyOf(obj);
  // A definition in the override wins over a built-in action of the same name. When none matches,
  // the lookup goes on to the built-in scripts without consulting merge_builtin_actions.
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.actions.empty()) {
    v1alpha1::ResourceActions actions;
    if (auto st = it->second.GetActions(&actions); !st) return std::unexpected(st.error());
    for (const auto& definition : actions.definitions) {
      if (definition.name == name) return definition;
    }
  }
  // For an action named restart the path is the kind's key followed by
  // /actions/restart/action.lua. A failed lookup is returned unwrapped.
  auto script = BuiltIn(key + "/actions/" + std::string(name) + "/action.lua");
  if (!script) return std::unexpected(script.error());
  return v1alpha1::ResourceActionDefinition{std::string(name), std::move(*script)};
}

errors::Result<std::vector<ImpactedResource>> VM::ExecuteResourceAction(
    const Json& obj, std::string_view script,
    const std::vector<ResourceActionParameters>& params) const {
  auto result = RunScript(obj, script, use_open_libs, ToParams(params));
  if (!result) return std::unexpected(result.error());
  if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
  if (!*result->table) return std::unexpected(result->table->error());
  Json& value = **result->table;
  std::vector<ImpactedResource> impacted;
  // A script may answer in two forms: an array lists the impacted resources with their operations,
  // and anything else is taken as the changed object itself, to be patched.
  if (value.is_array()) {
    auto decoded = DecodeImpacted(value);
    if (!decoded) return decoded;
    impacted = std::move(*decoded);
  } else {
    impacted.push_back({std::make_shared<Json>(std::move(value)), K8SOperation::kPatch});
  }
  // Runs after both forms are brought together, so a lone object is cleaned as well. Only patches
  // are cleaned against the source object, in place; resources with another operation stay as
  // decoded.
  for (auto& resource : impacted) {
    if (resource.operation == K8SOperation::kPatch)
      CleanReturnedObj(*resource.unstructured_obj, obj);
  }
  return impacted;
}

}  // namespace vuvedu::lua
