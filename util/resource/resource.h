// The revision number of a workload object, as the resource tree shows it.
//
//   int64_t rev = resource::GetRevision(&deployment);
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace vuvedu::resource {

// The "deployment.kubernetes.io/revision" or else "rollout.dovivudu.re/revision" annotation as
// a decimal number (0 when not a number, clamped to the 64-bit range), else the object's
// top-level integer "revision", else 0. An absent object gives 0.
int64_t GetRevision(const nlohmann::json* object);

}  // namespace vuvedu::resource
