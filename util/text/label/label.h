// Parsing of "key=value" labels given on the command line.
//
//   auto labels = label::Parse(flag_values);   // {"a=b", "c="} -> {a: b, c: ""}
//   if (!labels) return Fail(labels.error());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::label {

// Parses each entry as "key=value". No list at all gives no map (so callers can tell "not
// given" from "given empty"); an empty list gives an empty map. An entry that does not split
// into exactly two parts at "=" fails with
// "labels should have key=value, but instead got: <entry>". Empty keys and values are allowed;
// a later entry with the same key wins.
errors::Result<std::optional<std::map<std::string, std::string>>> Parse(
    const std::optional<std::vector<std::string>>& labels);

}  // namespace vuvedu::label
