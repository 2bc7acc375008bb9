// Inside util/yaml: a direct reader for the plain block style most manifests are written in,
// which ParseYAML tries before the full parser.
//
// It takes block mappings and sequences (indentless sequences under a key and compact mappings
// in sequence items included) of single-line plain, single-quoted and double-quoted scalars,
// empty flow collections, comments and blank lines. For anything else (flow collections, block
// scalars, multi-line scalars, anchors, aliases, tags, directives, document markers, tabs,
// carriage returns, bytes outside ASCII, merge keys, keys that are no valid key, values with no
// JSON form, errors) it answers nothing and the caller hands the
// text to the full parser. For every text it takes, its value is the one the full parser gives.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::yaml::internal {

// The value of `text`, or nothing when the text is outside the reader's subset.
std::optional<nlohmann::json> ReadBlockYAML(std::string_view text);

// The value of a plain scalar, typed as the full parser types it (null, boolean, integer,
// float, else the text).
nlohmann::json ResolvePlainScalar(std::string_view text);

// The text of a plain scalar used as a mapping key (its value written as text: "true" for "y",
// "31" for "0x1F"); nothing for a merge key ("<<") and for scalars no key can be (null,
// integers past the signed 64-bit range).
std::optional<std::string> ResolvePlainKey(std::string_view text);

// The full parser alone, for tests that compare the two readers.
errors::Result<nlohmann::json> ParseYAMLFull(std::string_view text);

}  // namespace vuvedu::yaml::internal
