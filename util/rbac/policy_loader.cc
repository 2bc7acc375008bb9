/*
 * Connects the RBAC config map to the claims enforcer. The enforcer's own loader does the reading
 * and watching; this code parses the scopes of each config map it hands over and installs them,
 * passing a parse error back through the callback.
 */
#include "util/rbac/policy_loader.h"

#include <nlohmann/json.hpp>

#include "util/rbac/rbac.h"
#include "util/yaml/yaml.h"

namespace vuvedu::rbac {

errors::Result<std::optional<std::vector<std::string>>> ScopesFromConfigMap(
    const std::map<std::string, std::string>& data) {
  auto it = data.find(kConfigMapScopesKey);
  if (it == data.end() || it->second.empty()) return std::nullopt;
  auto fail = [](const std::string& why) {
    return errors::Fail("error unmarshalling scopes: {}", why);
  };
  auto parsed = yaml::ParseYAML(it->second);
  if (!parsed) return fail(parsed.error().message());
  // Text that parses to a YAML null, such as "~", counts as an absent key.
  if (parsed->is_null()) return std::nullopt;
  if (!parsed->is_array()) return fail("the value is not a list of claim names");
  std::vector<std::string> scopes;
  for (const auto& item : *parsed) {
    if (item.is_string()) {
      scopes.push_back(item.get<std::string>());
    } else if (item.is_number() || item.is_boolean()) {
      // For example, [1, true] becomes the texts "1" and "true".
      scopes.push_back(item.dump());  // a plain scalar is a text in a list of texts
    } else {
      return fail("the value is not a list of claim names");
    }
  }
  return scopes;
}

errors::Status RunRBACPolicyLoader(const context::Context& ctx, Enforcer& enforcer,
                                   RBACPolicyEnforcer& claims,
                                   const std::function<void()>& first_read_done) {
  return enforcer.RunPolicyLoader(
      ctx,
      [&claims](const ConfigMap& cm) -> errors::Status {
        auto scopes = ScopesFromConfigMap(cm.data);
        // Returning before SetScopes leaves the scopes installed earlier untouched.
        if (!scopes) return std::unexpected(scopes.error());
        claims.SetScopes(std::move(*scopes));
        return {};
      },
      first_read_done);
}

}  // namespace vuvedu::rbac
