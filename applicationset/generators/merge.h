// The Merge generator: the sets of the first child entry, joined on merge keys with the sets of
// the later children, whose values override.
//
//   generators:
//   - merge:
//       mergeKeys: [server]
//       generators:
//       - clusters: {values: {replicas: "1"}}
//       - list: {elements: [{server: "https://prod", values.replicas: "3"}]}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

// A Merge whose children may use the generators of `children`. Every child runs first (in
// order; "error getting param sets from generators: error getting params from generator %d of
// %d: %w"); then the first child's sets are indexed by merge key and each later child's set
// with the same merge key is merged into its base set (text-template mode: deep merge, the
// child winning; flat mode: the child's entries replace). Sets of later children that match no
// base set are dropped. Errors: ErrLessThanTwoGeneratorsInMerge, and those of
// GetParamSetsByMergeKey inside "error getting param sets by merge key: %w".
GeneratorPtr NewMergeGenerator(Registry children);

// The sets by their merge-key text: the JSON object (keys sorted) of each merge key and the
// set's value under exactly that key (null when absent). Repeated keys count once. Errors:
// ErrNoMergeKeys(); ErrNonUniqueParamSets() followed by ". Duplicate key was <text>".
errors::Result<std::map<std::string, nlohmann::json>> GetParamSetsByMergeKey(
    const std::vector<std::string>& merge_keys, std::vector<nlohmann::json> param_sets);

}  // namespace vuvedu::applicationset::generators
