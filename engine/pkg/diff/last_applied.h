// The object as last applied by a client-side apply, which the live object carries in an
// annotation: the base of a three-way diff.
//
//   auto last = diff::GetLastAppliedConfigAnnotation(live);
//   if (!last) ...;            // the annotation is not a JSON object
//   if (*last) use(**last);    // absent when live has no such annotation
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::engine::diff {

inline constexpr std::string_view kLastAppliedConfigAnnotation =
    "kubectl.kubernetes.io/last-applied-configuration";

// The parsed last-applied annotation of `live`. An absent object, or one without the annotation
// (or with a value that is not a text), gives no object and no error. An annotation that is not
// a JSON object fails with "failed to unmarshal <annotation> in <live name>: <cause>".
errors::Result<std::optional<nlohmann::json>> GetLastAppliedConfigAnnotation(
    const std::optional<nlohmann::json>& live);

}  // namespace vuvedu::engine::diff
