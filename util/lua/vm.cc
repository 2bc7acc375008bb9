/*
 * Chooses, runs and decodes the Lua scripts that judge a resource's health, list its actions or
 * carry one out. Each lookup turns the object into a key of group and kind, tries the configured
 * resource_overrides first and then the built-in files stored under that same key. The Execute
 * methods pass a script to RunScript and decode the table it returned; `table` is empty for output
 * of another type and holds an error for a table that could not be converted. Patched resources
 * finally go through CleanReturnedObj, which undoes what Lua does to empty maps.
 */
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/resource_key.h"
#include "pkg/apiclient/application/application.h"
#include "resource_customizations/embedded.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/lua/lua.h"
#include "util/lua/runner.h"

namespace vuvedu::lua {

namespace {

using Json = nlohmann::json;

std::string KeyOf(const Json& obj) {
  auto key = engine::kube::GetResourceKey(obj);
  return GetConfigMapKey(key.group, "", key.kind);
}

errors::Result<std::string> BuiltIn(const std::string& path) {
  auto content = resource_customizations::ReadFile(path);
  if (!content) return errors::Fail(ErrScriptDoesNotExist());
  return std::string(*content);
}

// The built-in directories of health scripts whose path holds a "_" pattern, sorted; computed
// once per process.
struct GlobPaths {
  std::vector<std::string> dirs;
  std::optional<errors::Error> error;
};

// Initialization of the local static is thread-safe, and a failure is kept just like a result:
// later calls see the same error and an empty `dirs`.
const GlobPaths& HealthScriptGlobDirs() {
  static const GlobPaths paths = [] {
    GlobPaths out;
    constexpr std::string_view kHealth = "/health.lua";
    for (const auto& file : resource_customizations::Files()) {
      if (!file.path.ends_with(kHealth)) continue;
      std::string dir(file.path.substr(0, file.path.size() - kHealth.size()));
      if (dir.find('_') == std::string::npos) continue;
      std::string pattern = dir;
      std::replace(pattern.begin(), pattern.end(), '_', '*');
      if (auto compiled = glob::Glob::Compile(pattern, "/"); !compiled) {
        out.error = gofmt::Errorf("error getting health script glob directories: %w",
                                  errors::Wrap(compiled.error(), "invalid pattern {:?}", pattern));
        out.dirs.clear();
        return out;
      }
      out.dirs.push_back(std::move(dir));
    }
    std::sort(out.dirs.begin(), out.dirs.end());
    return out;
  }();
  return paths;
}

bool IsValidHealthStatusCode(const std::string& code) {
  using namespace engine::health;
  for (auto known : {kHealthStatusHealthy, kHealthStatusProgressing, kHealthStatusSuspended,
                     kHealthStatusDegraded, kHealthStatusMissing, kHealthStatusUnknown}) {
    if (code == known) return true;
  }
  return false;
}

std::string ExpectTable(const std::string& type) {
  return gofmt::Sprintf("expect %s output from Lua script, not %s", "table", type);
}

// A key of a decoded JSON object, matched exactly first and then without regard to case, as a
// record decoder does.
const Json* Field(const Json& object, std::string_view key) {
  // `object` must be a JSON object, since key() throws on iterators of other types. The returned
  // pointer refers into `object`. If no key is exact and several differ just in case, the first in
  // key order wins, "STATUS" before "Status".
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto jt = object.begin(); jt != object.end(); ++jt) {
    const std::string& k = jt.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*jt;
    }
  }
  return nullptr;
}

// Decodes {"status", "message"}; nullopt for a value that does not have that shape.
std::optional<HealthStatus> DecodeHealth(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  HealthStatus out;
  for (auto [key, member] : {std::pair{"status", &out.status}, {"message", &out.message}}) {
    const Json* field = Field(value, key);
    // A missing or null field leaves its member empty and is still a valid shape, while {"status":
    // 5} is refused.
    if (field == nullptr || field->is_null()) continue;
    if (!field->is_string()) return std::nullopt;
    *member = field->get<std::string>();
  }
  return out;
}

// A repeated name keeps its first position but takes the last value: a=1, b=2, a=3 becomes a=3,
// b=2.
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

// Items are paired by index up to the end of the shorter list; with three new items and two old
// ones, the third stays as it is.
void CleanReturnedArray(Json& new_list, const Json& old_list) {
  size_t n = std::min(new_list.size(), old_list.size());
  for (size_t i = 0; i < n; ++i) {
    Json& item = new_list[i];
    const Json& old_item = old_list[i];
    if (item.is_object() && old_item.is_object()) {
      CleanReturnedObj(item, old_item);
    } else if (item.is_array() && old_item.is_array()) {
      CleanReturnedArray(item, old_item);
    }
  }
}

// dump() keeps the quotes of a JSON string, hence the quoted comparisons, and it lets the error
// show values of other types, such as 1, as well.
errors::Result<K8SOperation> DecodeOperation(const Json& value) {
  std::string raw = value.dump();
  if (raw == "\"patch\"") return K8SOperation::kPatch;
  if (raw == "\"create\"") return K8SOperation::kCreate;
  return errors::Fail("unsupported operation: {}", raw);
}

// Null counts as an empty list, and one bad item fails the whole list. Each resource is copied
// into a shared Json of its own, so the result does not depend on `list`.
errors::Result<std::vector<ImpactedResource>> DecodeImpacted(const Json& list) {
  if (list.is_null()) return std::vector<ImpactedResource>{};
  if (!list.is_array()) {
    return errors::Fail("cannot decode a JSON {} as a list of impacted resources",
                        list.type_name());
  }
  std::vector<ImpactedResource> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) {
      return errors::Fail("cannot decode a JSON {} as an impacted resource", item.type_name());
    }
    ImpactedResource impacted;
    auto operation = item.find("operation");
    if (operation == item.end()) return errors::Fail("impacted resource without an operation");
    auto op = DecodeOperation(*operation);
    if (!op) return std::unexpected(op.error());
    impacted.operation = *op;
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) {
      return errors::Fail("impacted resource without a resource object");
    }
    impacted.unstructured_obj = std::make_shared<Json>(*resource);
    out.push_back(std::move(impacted));
  }
  return out;
}

}  // namespace

const errors::Error& ErrScriptDoesNotExist() {
  static const errors::Error err = errors::Error::Sentinel("built-in script does not exist");
  return err;
}

// The key doubles as the directory of the built-in scripts: group "apps" and kind "Deployment"
// give "apps/Deployment", while an empty group and kind "Pod" give "Pod" without a leading slash.
// The version takes no part, so one key covers the versions of a kind.
std::string GetConfigMapKey(std::string_view group, std::string_view version,
                            std::string_view kind) {
  if (group.empty()) return std::string(kind);
  return std::string(group) + "/" + std::string(kind);
}

errors::Result<std::vector<ImpactedResource>> UnmarshalToImpactedResources(std::string_view text) {
  if (text.empty() || text == "null") return std::vector<ImpactedResource>{};
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return errors::Fail("invalid JSON in impacted resources");
  return DecodeImpacted(parsed);
}

// Returns the first script found, in this order: the override with the exact key, an override
// whose key matches as a pattern, the built-in script with the exact key, a built-in directory
// pattern. An override without a health script is passed over. Empty text means that no source had
// one, which GetResourceHealth reports as no value.
errors::Result<HealthScript> VM::GetHealthScript(const Json& obj) const {
  std::string key = KeyOf(obj);
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.health_lua.empty()) {
    return HealthScript{it->second.health_lua, it->second.use_open_libs};
  }
  // Several matching patterns: the first in key order, so that the choice is stable.
  for (const auto& [pattern, override_] : resource_overrides) {
    if (!override_.health_lua.empty() && glob::Match(pattern, key)) {
      return HealthScript{override_.health_lua, override_.use_open_libs};
    }
  }
  auto builtin = BuiltIn(key + "/health.lua");
  if (builtin) return HealthScript{std::move(*builtin), true};
  // Just a missing file leads on to the directory patterns; another failure ends the lookup.
  if (!errors::Is(builtin.error(), ErrScriptDoesNotExist()))
    return std::unexpected(builtin.error());

  const GlobPaths& globs = HealthScriptGlobDirs();
  if (globs.error) {
    return errors::Fail(
        gofmt::Errorf("error while fetching built-in health script: %w",
                      gofmt::Errorf("error getting health script globs: %w", *globs.error)));
  }
  for (const auto& dir : globs.dirs) {
    std::string pattern = dir;
    std::replace(pattern.begin(), pattern.end(), '_', '*');
    if (!glob::Match(pattern, key, "/")) continue;
    auto script = BuiltIn(dir + "/health.lua");
    if (!script) {
      return errors::Fail(
          gofmt::Errorf("error while fetching built-in health script: %w",
                        gofmt::Errorf("error reading %q file in embedded filesystem: %w",
                                      key + "/health.lua", script.error())));
    }
    return HealthScript{std::move(*script), true};
  }
  return HealthScript{};
}

// Lenient about content: nil and a table of the wrong shape give an empty status, and an
// unrecognized code becomes the Unknown status with a message. A failed run or a value of another
// type is an error.
errors::Result<HealthStatus> VM::ExecuteHealthLua(const Json& obj, std::string_view script,
                                                  bool open_libs) const {
  auto result = RunScript(obj, script, open_libs, {});
  if (!result) return std::unexpected(result.error());
  if (result->type == "nil") return HealthStatus{};
  if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
  if (!*result->table) return std::unexpected(result->table->error());
  auto health = DecodeHealth(**result->table);
  if (!health) return HealthStatus{};
  if (!IsValidHealthStatusCode(health->status)) {
    return HealthStatus{std::string(engine::health::kHealthStatusUnknown),
                        "Lua returned an invalid health status"};
  }
  return *health;
}

// The order of the list matters. The override's script comes first and
// ExecuteResourceActionDiscovery keeps the first action of a name, so an override wins over a
// built-in action when merge_builtin_actions is set; without that flag the built-in script is left
// out. With no source the list is empty, which ExecuteResourceActionDiscovery refuses.
errors::Result<std::vector<std::string>> VM::GetResourceActionDiscovery(const Json& obj) const {
  std::string key = KeyOf(obj);
  std::vector<std::string> scripts;
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.actions.empty()) {
    v1alpha1::ResourceActions actions;
    if (auto st = it->second.GetActions(&actions); !st) return std::unexpected(st.error());
    scripts.push_back(actions.action_discovery_lua);
    if (!actions.merge_builtin_actions) return scripts;
  }
  auto builtin = BuiltIn(key + "/actions/discovery.lua");
  if (builtin) {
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
    if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
    if (!*result->table) {
      return errors::Fail(
          gofmt::Errorf("error in converting to lua table: %w", result->table->error()));
    }
    const Json& table = **result->table;
    // Lua has one table type for lists and maps, so an empty table can arrive as [] and here means
    // no actions.
    if (table.is_array() && table.empty()) continue;
    if (!table.is_object()) {
      return errors::Fail(gofmt::Errorf(
          "error unmarshaling action table: %w",
          errors::New("cannot decode a JSON {} as a table of actions", table.type_name())));
    }
    for (auto it = table.begin(); it != table.end(); ++it) {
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
      // An action given as an empty table can likewise arrive as []; it carries no settings, so
      // the entry keeps just its name instead of failing to decode.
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

// Searches the override's definitions first and falls back to the built-in file, for example
// "apps/Deployment/actions/restart/action.lua". With neither, the caller gets
// ErrScriptDoesNotExist.
errors::Result<v1alpha1::ResourceActionDefinition> VM::GetResourceAction(
    const Json& obj, std::string_view name) const {
  std::string key = KeyOf(obj);
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.actions.empty()) {
    v1alpha1::ResourceActions actions;
    if (auto st = it->second.GetActions(&actions); !st) return std::unexpected(st.error());
    for (const auto& definition : actions.definitions) {
      if (definition.name == name) return definition;
    }
  }
  auto script = BuiltIn(key + "/actions/" + std::string(name) + "/action.lua");
  if (!script) return std::unexpected(script.error());
  return v1alpha1::ResourceActionDefinition{std::string(name), std::move(*script)};
}

// A script may return a list of operations with their resources, or one bare resource, which
// counts as a single patch. An empty table that arrives as [] gives an empty list of impacted
// resources.
errors::Result<std::vector<ImpactedResource>> VM::ExecuteResourceAction(
    const Json& obj, std::string_view script,
    const std::vector<ResourceActionParameters>& params) const {
  auto result = RunScript(obj, script, use_open_libs, ToParams(params));
  if (!result) return std::unexpected(result.error());
  if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
  if (!*result->table) return std::unexpected(result->table->error());
  Json& value = **result->table;
  std::vector<ImpactedResource> impacted;
  if (value.is_array()) {
    auto decoded = DecodeImpacted(value);
    if (!decoded) return decoded;
    impacted = std::move(*decoded);
  } else {
    impacted.push_back({std::make_shared<Json>(std::move(value)), K8SOperation::kPatch});
  }
  for (auto& resource : impacted) {
    // A patched resource is compared with the input object to restore its empty maps; a created
    // one has no earlier form to compare with.
    if (resource.operation == K8SOperation::kPatch)
      CleanReturnedObj(*resource.unstructured_obj, obj);
  }
  return impacted;
}

// nullopt says that no script was found for the object; a script that returned nil still gives a
// value, holding an empty HealthStatus.
errors::Result<std::optional<HealthStatus>> ResourceHealthOverrides::GetResourceHealth(
    const Json& obj) const {
  auto script = vm_.GetHealthScript(obj);
  if (!script) return std::unexpected(script.error());
  if (script->text.empty()) return std::optional<HealthStatus>{};
  auto health = vm_.ExecuteHealthLua(obj, script->text, script->use_open_libs);
  if (!health) return std::unexpected(health.error());
  return std::optional<HealthStatus>{std::move(*health)};
}

// Restores in place the empty maps that Lua cannot tell from empty lists, with the old object as
// the guide. For old {"emptyDir": {}} and new {"emptyDir": []}, the new value becomes {}. Keys
// found on one side alone are left as they are, and a list that has items is never turned into a
// map.
void CleanReturnedObj(Json& new_obj, const Json& old_obj) {
  if (!new_obj.is_object() || !old_obj.is_object()) return;
  for (auto it = old_obj.begin(); it != old_obj.end(); ++it) {
    auto jt = new_obj.find(it.key());
    if (jt == new_obj.end()) continue;
    if (jt->is_object() && it->is_object()) {
      CleanReturnedObj(*jt, *it);
    } else if (jt->is_array()) {
      if (it->is_object() && jt->empty()) {
        *jt = Json::object();
      } else if (it->is_array()) {
        CleanReturnedArray(*jt, *it);
      }
    }
  }
}

}  // namespace vuvedu::lua
