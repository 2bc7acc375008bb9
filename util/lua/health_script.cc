// Finding and running health scripts.
#include <algorithm>

#include "resource_customizations/embedded.h"
#include "util/glob/glob.h"
#include "util/gofmt/gofmt.h"
#include "util/lua/lua.h"
#include "util/lua/runner.h"
#include "util/lua/scripts.h"

namespace vuvedu::lua {

namespace {

// Directory names keep their underscores, since they are also used to read the files. When `error`
// is set, `dirs` is empty.
struct GlobPaths {
  std::vector<std::string> dirs;
  std::optional<errors::Error> error;
};

const GlobPaths& HealthScriptGlobDirs() {
  static const GlobPaths paths = [] {
    GlobPaths out;
    constexpr std::string_view kHealth = "/health.lua";
    for (const auto& file : resource_customizations::Files()) {
      if (!file.path.ends_with(kHealth)) continue;
      std::string dir(file.path.substr(0, file.path.size() - kHealth.size()));
      // A directory without an underscore is an exact key, which `GetHealthScript` finds directly
      // before it turns to these patterns.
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
    // The lookup takes the first match, so sorting makes the choice independent of the order of
    // the embedded files.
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

// An exact key wins; otherwise the first key that differs only in case is taken, so "Status"
// answers for "status". The pointer refers into `object` and must not outlive it.
const Json* Field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto jt = object.begin(); jt != object.end(); ++jt) {
    const std::string& k = jt.key();
    // The equal sizes are checked first because `std::equal` reads as many characters from `key`
    // as `k` has.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // `std::tolower` is undefined for negative values, which a plain char may hold, hence
          // the casts.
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
    // A missing or null member leaves its string empty, while one of another type, such as a
    // numeric status, rejects the whole value.
    if (field == nullptr || field->is_null()) continue;
    if (!field->is_string()) return std::nullopt;
    *member = field->get<std::string>();
  }
  return out;
}

}  // namespace

errors::Result<HealthScript> VM::GetHealthScript(const Json& obj) const {
  std::string key = KeyOf(obj);
  // An override without a health script does not end the search; the patterns and the built-in
  // scripts still get their turn.
  if (auto it = resource_overrides.find(key);
      it != resource_overrides.end() && !it->second.health_lua.empty()) {
    return HealthScript{it->second.health_lua, it->second.use_open_libs};
  }
  // Several matching patterns: the first in key order, so that the choice is stable.
  for (const auto& [pattern, override_] : resource_overrides) {
    // Configured patterns are matched without a separator, unlike the built-in directories below,
    // which pass "/".
    if (!override_.health_lua.empty() && glob::Match(pattern, key)) {
      return HealthScript{override_.health_lua, override_.use_open_libs};
    }
  }
  auto builtin = BuiltIn(key + "/health.lua");
  if (builtin) return HealthScript{std::move(*builtin), true};
  // Only a script that does not exist leads on to the wildcard directories. Any other failure ends
  // the lookup, so that it is not hidden by a more general script.
  if (!errors::Is(builtin.error(), ErrScriptDoesNotExist()))
    return std::unexpected(builtin.error());

  const GlobPaths& globs = HealthScriptGlobDirs();
  if (globs.error) {
    return errors::Fail(
        gofmt::Errorf("error while fetching built-in health script: %w",
                      gofmt::Errorf("error getting health script globs: %w", *globs.error)));
  }
  for (const auto& dir : globs.dirs) {
    // The pattern is made from a copy, because `dir` itself is still needed as the path of the
    // file.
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
  // Having no script is a success with empty text, which callers must test before running it.
  return HealthScript{};
}

errors::Result<HealthStatus> VM::ExecuteHealthLua(const Json& obj, std::string_view script,
                                                  bool open_libs) const {
  auto result = RunScript(obj, script, open_libs, {});
  if (!result) return std::unexpected(result.error());
  if (result->type == "nil") return HealthStatus{};
  // Two layers are checked before the value is used: an unset `table` means the script returned
  // something else, and a set one may still hold an encoding error.
  if (!result->table) return errors::Fail(errors::Error(ExpectTable(result->type)));
  if (!*result->table) return std::unexpected(result->table->error());
  auto health = DecodeHealth(**result->table);
  // An empty Lua table arrives as a list, not an object, and so ends here with an empty status.
  if (!health) return HealthStatus{};
  // A table with just a message reaches this check with an empty status and becomes Unknown,
  // unlike nil or an empty table, which returned earlier.
  if (!IsValidHealthStatusCode(health->status)) {
    return HealthStatus{std::string(engine::health::kHealthStatusUnknown),
                        "Lua returned an invalid health status"};
  }
  return *health;
}

errors::Result<std::optional<HealthStatus>> ResourceHealthOverrides::GetResourceHealth(
    const Json& obj) const {
  auto script = vm_.GetHealthScript(obj);
  if (!script) return std::unexpected(script.error());
  // An empty optional says that no script applies, which differs from a script that ran and gave
  // an empty status.
  if (script->text.empty()) return std::optional<HealthStatus>{};
  // The flag comes from the script that was found, not from the VM, whose own flag covers actions
  // and discovery.
  auto health = vm_.ExecuteHealthLua(obj, script->text, script->use_open_libs);
  if (!health) return std::unexpected(health.error());
  return std::optional<HealthStatus>{std::move(*health)};
}

}  // namespace vuvedu::lua
