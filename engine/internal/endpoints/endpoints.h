// The order of an Endpoints object's subsets, so that two objects listing the same addresses
// and ports in different orders compare equal.
//
//   endpoints::SortSubsets(object["subsets"]);
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vuvedu::engine::endpoints {

// Sorts, in place, each subset's `addresses` and `notReadyAddresses` by address order and its
// `ports` by hash order, then the subsets by hash order. Entries that are not lists are left
// alone.
void SortSubsets(nlohmann::json& subsets);

// By `ip`; with equal IPs an address without `targetRef` goes first, else by `targetRef.uid`.
bool LessEndpointAddress(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vuvedu::engine::endpoints
