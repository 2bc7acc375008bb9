#include "util/lua/scripts.h"

#include "engine/pkg/utils/kube/resource_key.h"
#include "resource_customizations/embedded.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::lua {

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
std::string ExpectTable(const std::string& type) {
  return gofmt::Sprintf("expect %s output from Lua script, not %s", "table", type);
}

// A key of a decoded JSON object, matched exactly first and then without regard to case, as a
// record decoder does.
const errors::Error& ErrScriptDoesNotExist() {
  static const errors::Error err = errors::Error::Sentinel("built-in script does not exist");
  return err;
}

std::string GetConfigMapKey(std::string_view group, std::string_view version,
                            std::string_view kind) {
  if (group.empty()) return std::string(kind);
  return std::string(group) + "/" + std::string(kind);
}

}  // namespace vuvedu::lua
