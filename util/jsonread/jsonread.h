// Reading JSON that came from outside: user files and flags, manifests, the cluster, servers.
//
// Such JSON has whatever shape its writer gave it: YAML's `name: 2024` is a number, a field may
// be null, a list may be a map. The JSON library's typed reads (`value("name", "")`,
// `get<std::string>()`, `at("spec")`) throw on the unexpected type; these readers never do. A
// member that is missing, null or of another type reads as the empty value of the wanted type
// (or the fallback given), exactly as if it were absent.
//
//   std::string name = jsonread::String(object, {"metadata", "name"});   // 2024 -> ""
//   std::string kind = jsonread::String(object, "kind");
//   for (const auto& item : jsonread::Array(list, "items")) { ... }
//   int64_t code = jsonread::Int(status, "code", 500);
//   if (const auto* spec = jsonread::Find(object, "spec")) { ... }   // any type, or null
//
// Paths are member names from the outside in; every step must be an object. Array elements are
// reached by iterating Array(...). Nothing here copies the value it reads except the returned
// texts and lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vuvedu::jsonread {

using Path = std::initializer_list<std::string_view>;

// The member at the path, whatever its type; null when a step is not an object or lacks the
// member. An empty path gives `value` itself.
const nlohmann::json* Find(const nlohmann::json& value, std::string_view key);
const nlohmann::json* Find(const nlohmann::json& value, Path path);

// The member at the key or path, whatever its type; null (one shared, immutable instance) when
// Find finds nothing.
const nlohmann::json& Member(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Member(const nlohmann::json& value, Path path);

// `value` itself when it is a string, else the fallback.
std::string AsString(const nlohmann::json& value, std::string_view fallback = {});
// The string member at the key or path, else the fallback.
std::string String(const nlohmann::json& value, std::string_view key, std::string_view fallback);
inline std::string String(const nlohmann::json& value, std::string_view key) {
  return String(value, key, std::string_view());
}
std::string String(const nlohmann::json& value, Path path, std::string_view fallback = {});

// The same without a copy: a view into `value`, valid while it is neither changed nor freed.
std::string_view AsStringView(const nlohmann::json& value);
std::string_view StringView(const nlohmann::json& value, std::string_view key);
std::string_view StringView(const nlohmann::json& value, Path path);

// A boolean member, else the fallback.
bool Bool(const nlohmann::json& value, std::string_view key, bool fallback = false);
bool Bool(const nlohmann::json& value, Path path, bool fallback = false);

// An integer member (a number without fraction that fits), else the fallback.
int64_t Int(const nlohmann::json& value, std::string_view key, int64_t fallback = 0);
int64_t Int(const nlohmann::json& value, Path path, int64_t fallback = 0);

// An object member, else an empty object (one shared, immutable instance).
const nlohmann::json& Object(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Object(const nlohmann::json& value, Path path);

// An array member, else an empty array (one shared, immutable instance).
const nlohmann::json& Array(const nlohmann::json& value, std::string_view key);
const nlohmann::json& Array(const nlohmann::json& value, Path path);

// The string elements of `value` when it is an array, in order; other elements are skipped.
std::vector<std::string> Strings(const nlohmann::json& value);
// The same for the array member at the key or path.
std::vector<std::string> Strings(const nlohmann::json& value, std::string_view key);
std::vector<std::string> Strings(const nlohmann::json& value, Path path);

// The string entries of `value` when it is an object (labels, annotations, config-map data);
// entries of other types are skipped.
std::map<std::string, std::string> StringMap(const nlohmann::json& value);
std::map<std::string, std::string> StringMap(const nlohmann::json& value, Path path);

}  // namespace vuvedu::jsonread
