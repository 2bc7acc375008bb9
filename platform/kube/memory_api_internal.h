// Small helpers the units of the in-memory API share. Internal to platform/kube.
#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/kube/in_process.h"

namespace vuvedu::kube::memory_internal {

inline ApiResponse JSONResponse(int status, const nlohmann::json& body) {
  return {status, "application/json", body.dump()};
}

inline ApiResponse StatusResponse(const nlohmann::json& status) {
  return JSONResponse(status.value("code", 500), status);
}

// The first value of a query parameter, or "".
inline std::string Param(const ApiRequest& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? "" : it->second;
}

// A whole-number query parameter; none when it is not one.
inline std::optional<long> IntParam(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vuvedu::kube::memory_internal
