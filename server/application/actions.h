// The merge patch of a resource action, split for the status sub-resource.
//
//   auto parts = SplitStatusPatch(R"({"spec":{"paused":true},"status":{"phase":"x"}})");
//   // parts->rest == R"({"spec":{"paused":true}})", parts->status == R"({"status":{"phase":"x"}})"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::server::application {

struct StatusPatchParts {
  std::optional<std::string> rest;    // the patch without "status"; none when nothing is left
  std::optional<std::string> status;  // {"status": ...} alone; none without a "status" key
};

// Splits a JSON merge patch (an object) into its "status" part and the rest. Without "status"
// the rest is the patch as it was given; otherwise both parts are encoded again, keys sorted.
// A patch that is not a JSON object is an error.
errors::Result<StatusPatchParts> SplitStatusPatch(std::string_view patch);

}  // namespace vuvedu::server::application
