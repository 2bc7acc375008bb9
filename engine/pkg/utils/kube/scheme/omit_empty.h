// Which empty values the typed API leaves out when it writes an object.
//
// The typed records drop an optional field whose value is empty: an empty list or map, and
// for most scalars the empty text, 0 or false. Scalars held by reference (replicas,
// storageClassName, the security flags, ...) are written even when empty, since there the
// empty value says something; the definitions do not tell the two apart, so the scalars that
// are dropped are named here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace vuvedu::engine::scheme {

// True when field `field` of definition `definition` (its full name), holding `value`, is
// left out by the typed encoding. `map` says the field's type is a map (not a record);
// `required` that the definition lists the field as required.
bool OmittedWhenEmpty(std::string_view definition, std::string_view field,
                      const nlohmann::json& value, bool map, bool required);

// True when field `field` of definition `definition`, set to null, is written as null by the
// typed encoding: a time held by value, whose empty value is written as null (the other
// declared fields set to null are left out).
bool WrittenWhenNull(std::string_view definition, std::string_view field);

}  // namespace vuvedu::engine::scheme
