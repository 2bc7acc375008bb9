// The sync wave of an object.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace vuvedu::engine::sync::syncwaves {

// The sync-wave annotation when it parses, else the Helm hook weight, else 0.
int Wave(const nlohmann::json& object);

}  // namespace vuvedu::engine::sync::syncwaves
