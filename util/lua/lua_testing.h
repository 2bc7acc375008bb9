// Shared helpers of the util/lua tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/lua/lua.h"

namespace vuvedu::lua::testing {

inline const nlohmann::json kDeployment = nlohmann::json::parse(R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "web", "namespace": "shop"},
  "spec": {"replicas": 1, "selector": {"matchLabels": {}},
           "template": {"spec": {"containers": [{"name": "c"}]}}}
})");

// A bare object of a group/version and kind.
inline nlohmann::json Object(std::string_view api_version, std::string_view kind) {
  return {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", "x"}}}};
}

// Runs a health script with the sandbox libraries only (or all).
inline errors::Result<HealthStatus> Health(std::string_view script, bool open_libs = false,
                                           const nlohmann::json& obj = kDeployment) {
  return VM{}.ExecuteHealthLua(obj, script, open_libs);
}

// The message of a health script that returns {status = "Healthy", message = tostring(<expr>)},
// or "error: <text>".
inline std::string Eval(std::string_view expr, bool open_libs = false) {
  auto h = Health("return {status = 'Healthy', message = tostring(" + std::string(expr) + ")}",
                  open_libs);
  return h ? h->message : "error: " + h.error().message();
}

}  // namespace vuvedu::lua::testing
