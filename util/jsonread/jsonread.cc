#include "util/jsonread/jsonread.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vuvedu::jsonread {

using nlohmann::json;

namespace {

const json& EmptyObject() {
  static const json* const kEmpty = new json(json::object());
  return *kEmpty;
}

const json& EmptyArray() {
  static const json* const kEmpty = new json(json::array());
  return *kEmpty;
}

const json& Null() {
  static const json* const kNull = new json();
  return *kNull;
}

const json* StringAt(const json* found) {
  return found != nullptr && found->is_string() ? found : nullptr;
}

int64_t IntOf(const json* found, int64_t fallback) {
  if (found == nullptr) return fallback;
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<int64_t>();
  if (found->is_number_unsigned()) {
    auto u = found->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : fallback;
  }
  return fallback;
}

}  // namespace

const json* Find(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* Find(const json& value, Path path) {
  const json* at = &value;
  for (std::string_view key : path) {
    at = Find(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const json& Member(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr ? *found : Null();
}

const json& Member(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr ? *found : Null();
}

std::string AsString(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get_ref<const std::string&>() : std::string(fallback);
}

std::string String(const json& value, std::string_view key, std::string_view fallback) {
  const json* found = StringAt(Find(value, key));
  return found ? found->get_ref<const std::string&>() : std::string(fallback);
}

std::string String(const json& value, Path path, std::string_view fallback) {
  const json* found = StringAt(Find(value, path));
  return found ? found->get_ref<const std::string&>() : std::string(fallback);
}

std::string_view AsStringView(const json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

std::string_view StringView(const json& value, std::string_view key) {
  const json* found = StringAt(Find(value, key));
  return found ? std::string_view(found->get_ref<const std::string&>()) : std::string_view();
}

std::string_view StringView(const json& value, Path path) {
  const json* found = StringAt(Find(value, path));
  return found ? std::string_view(found->get_ref<const std::string&>()) : std::string_view();
}

bool Bool(const json& value, std::string_view key, bool fallback) {
  const json* found = Find(value, key);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

bool Bool(const json& value, Path path, bool fallback) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

int64_t Int(const json& value, std::string_view key, int64_t fallback) {
  return IntOf(Find(value, key), fallback);
}

int64_t Int(const json& value, Path path, int64_t fallback) {
  return IntOf(Find(value, path), fallback);
}

const json& Object(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr && found->is_object() ? *found : EmptyObject();
}

const json& Object(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_object() ? *found : EmptyObject();
}

const json& Array(const json& value, std::string_view key) {
  const json* found = Find(value, key);
  return found != nullptr && found->is_array() ? *found : EmptyArray();
}

const json& Array(const json& value, Path path) {
  const json* found = Find(value, path);
  return found != nullptr && found->is_array() ? *found : EmptyArray();
}

std::vector<std::string> Strings(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

std::vector<std::string> Strings(const json& value, std::string_view key) {
  return Strings(Array(value, key));
}

std::vector<std::string> Strings(const json& value, Path path) {
  return Strings(Array(value, path));
}

std::map<std::string, std::string> StringMap(const json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_string()) out.emplace(k, v.get_ref<const std::string&>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const json& value, Path path) {
  return StringMap(Object(value, path));
}

}  // namespace vuvedu::jsonread
