// Conditions as the typed forms of the built-in kinds hold them (internal to this folder).
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/health/checks.h"

namespace vuvedu::engine::health {

struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
};

// The conditions listed at `path` below `from`, in order.
std::vector<Condition> ReadConditions(TypedReader& r, const Json& from,
                                      std::initializer_list<std::string_view> path);

// The first condition of `type`, or null.
const Condition* FindCondition(const std::vector<Condition>& conditions, std::string_view type);

// Runs a check's decoding and judgement; a decoding failure becomes
// "failed to convert unstructured <kind> to typed: <cause>".
template <typename Decoded>
errors::Result<HealthStatus> Judge(std::string_view kind, const Json& obj,
                                   Decoded (*decode)(TypedReader&, const Json&),
                                   HealthStatus (*judge)(const Decoded&)) {
  TypedReader reader;
  Decoded decoded = decode(reader, obj);
  if (reader.error()) {
    return errors::Fail(
        errors::Error::Wrap("failed to convert unstructured " + std::string(kind) + " to typed",
                            errors::Error(*reader.error())));
  }
  return judge(decoded);
}

}  // namespace vuvedu::engine::health
