// Objects the sync engine leaves alone.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace vuvedu::engine::sync::ignore {

// A hook without any hook type this engine knows.
bool Ignore(const nlohmann::json& object);

}  // namespace vuvedu::engine::sync::ignore
