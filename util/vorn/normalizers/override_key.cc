/*
 * Splits override keys at their single slash into group and kind, copying both parts so the result
 * does not depend on the key's storage.
 */
#include "util/vorn/normalizers/override_key.h"

#include "util/log/log.h"

namespace vuvedu::vorn::normalizers {

errors::Result<std::pair<std::string, std::string>> GetGroupKindForOverrideKey(
    std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(), std::string(key)};
  // A second slash is an error: in a/b/c the first is at 1 and the search from 2 finds another at
  // 3.
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return errors::Fail("override key must be <group>/<kind> or <kind>, got: '{}' ", key);
  }
  return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::pair<std::string, std::string> GroupKindForOverrideKeyOrEmpty(std::string_view key) {
  auto gk = GetGroupKindForOverrideKey(key);
  if (gk) return *gk;
  log::Warn(gk.error().message());
  return {};
}

}  // namespace vuvedu::vorn::normalizers
