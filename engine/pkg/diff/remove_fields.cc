/*
 * Prunes a live JSON tree to a config tree by walking both together. RemoveFields picks the map or
 * list routine for a matching pair, and those call it back for each child, so the depth follows
 * the config.
 */
#include "engine/pkg/diff/remove_fields.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::diff {

namespace {
nlohmann::json RemoveFields(const nlohmann::json& config, const nlohmann::json& live) {
  if (config.is_null()) return live;
  if (config.is_object() && live.is_object()) return RemoveMapFields(config, live);
  if (config.is_array() && live.is_array()) return RemoveListFields(config, live);
  return live;
}
}  // namespace

nlohmann::json RemoveMapFields(const nlohmann::json& config, const nlohmann::json& live) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, config_value] : config.items()) {
    auto it = live.find(key);
    if (it == live.end()) continue;
    out[key] = it->is_null() ? *it : RemoveFields(config_value, *it);
  }
  return out;
}

nlohmann::json RemoveListFields(const nlohmann::json& config, const nlohmann::json& live) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < live.size(); ++i) {
    const nlohmann::json& entry = live[i];
    // Extra live entries stay whole: with one config entry and two live ones, the second is kept
    // and still shows as a difference.
    out.push_back(i < config.size() && !entry.is_null() ? RemoveFields(config[i], entry) : entry);
  }
  return out;
}

}  // namespace vuvedu::engine::diff
