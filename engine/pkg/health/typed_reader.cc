/*
 * Reads fields out of untyped JSON as if they were typed, and names an object's group, version and
 * kind. The typed getters go through At, which follows a path of keys. Absent or null fields give
 * an empty default without an error; a value of the wrong type gives the same default but is
 * recorded by Mismatch. Only error_ tells the two apart, so it has to be consulted after reading.
 */
#include <cmath>

#include "engine/pkg/health/checks.h"

namespace vuvedu::engine::health {

namespace {

// Puts a dot before each key: spec and replicas become ".spec.replicas".
std::string PathText(std::initializer_list<std::string_view> path) {
  std::string text;
  for (auto part : path) {
    text += '.';
    text += part;
  }
  return text;
}

}  // namespace

void TypedReader::Mismatch(std::initializer_list<std::string_view> path, std::string_view want,
                           const Json& got) {
  // The first mismatch is kept, so later reads cannot replace the message.
  if (error_) return;
  error_ = PathText(path) + ": expected " + std::string(want) + ", found " + got.type_name();
}

const Json* TypedReader::At(const Json& from, std::initializer_list<std::string_view> path) {
  const Json* node = &from;
  for (auto part : path) {
    // A null on the way counts as absent, but another non-object is a mismatch.
    if (node->is_null()) return nullptr;
    if (!node->is_object()) {
      Mismatch(path, "object on the way", *node);
      return nullptr;
    }
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node->is_null() ? nullptr : node;
}

std::optional<int64_t> TypedReader::OptInt(const Json& from,
                                           std::initializer_list<std::string_view> path) {
  const Json* value = At(from, path);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // Accepts whole floats, so 3.0 reads as 3 and 3.5 is a mismatch. The bound lies just under
    // 2^63, which keeps the cast in range.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  Mismatch(path, "integer", *value);
  return std::nullopt;
}

std::string TypedReader::Str(const Json& from, std::initializer_list<std::string_view> path) {
  const Json* value = At(from, path);
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  Mismatch(path, "string", *value);
  return {};
}

bool TypedReader::Bool(const Json& from, std::initializer_list<std::string_view> path) {
  const Json* value = At(from, path);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  Mismatch(path, "boolean", *value);
  return false;
}

// Null stands for both an absent list and a mismatch, while an empty list comes back as a valid
// pointer.
const Json* TypedReader::List(const Json& from, std::initializer_list<std::string_view> path) {
  const Json* value = At(from, path);
  if (value == nullptr || value->is_array()) return value;
  Mismatch(path, "list", *value);
  return nullptr;
}

const Json* TypedReader::Object(const Json& from, std::initializer_list<std::string_view> path) {
  const Json* value = At(from, path);
  if (value == nullptr || value->is_object()) return value;
  Mismatch(path, "object", *value);
  return nullptr;
}

// Splits at the first slash: "apps/v1" gives "apps" and "v1", and "v1" gives an empty group. A
// missing or non-string apiVersion gives two empty parts.
std::pair<std::string, std::string> GroupVersion(const Json& obj) {
  std::string api_version;
  if (obj.is_object()) {
    auto it = obj.find("apiVersion");
    if (it != obj.end() && it->is_string()) api_version = it->get<std::string>();
  }
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

std::string GroupVersionKindText(const Json& obj) {
  auto [group, version] = GroupVersion(obj);
  std::string kind;
  if (obj.is_object()) {
    auto it = obj.find("kind");
    if (it != obj.end() && it->is_string()) kind = it->get<std::string>();
  }
  return group + "/" + version + ", Kind=" + kind;
}

bool IsGroupVersion(const Json& obj, std::string_view group, std::string_view version) {
  auto [g, v] = GroupVersion(obj);
  return g == group && v == version;
}

std::unexpected<errors::Error> Unsupported(std::string_view kind, const Json& obj) {
  return errors::Fail("unsupported {} GVK: {}", kind, GroupVersionKindText(obj));
}

HealthStatus Status(std::string_view code, std::string message) {
  return HealthStatus{std::string(code), std::move(message)};
}

}  // namespace vuvedu::engine::health
