// Objects for the diff tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/diff/last_applied.h"

namespace vuvedu::engine::diff::testing {

// `object` carrying `last_applied` in its last-applied annotation.
inline nlohmann::json WithLastApplied(nlohmann::json object,
                                      const nlohmann::json& last_applied) {
  object["metadata"]["annotations"][std::string(kLastAppliedConfigAnnotation)] =
      last_applied.dump();
  return object;
}

}  // namespace vuvedu::engine::diff::testing
