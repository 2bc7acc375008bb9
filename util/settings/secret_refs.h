// Secret references inside structured settings values (maps decoded from YAML).
//
//   auto resolved = settings::ReplaceMapSecrets(oidc_map, record.secrets);   // "$key" -> value
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vuvedu::settings {

// A copy of `value` (an object) with every text, in nested objects and lists too, passed
// through ReplaceStringSecret; other values are copied unchanged.
nlohmann::json ReplaceMapSecrets(const nlohmann::json& value,
                                 const std::map<std::string, std::string>& secrets);

// A copy with every "$" of every text doubled.
nlohmann::json EscapeDollarSignsInMap(const nlohmann::json& value);

}  // namespace vuvedu::settings
