// Pruning of a live JSON tree to the shape of a config tree, so that fields the cluster fills in
// (a Service port's protocol, a container's imagePullPolicy) do not count as differences.
//
//   json live = {{"spec", {{"ports", {{{"port", 80}, {"protocol", "TCP"}}}}}}, {"status", {}}};
//   json config = {{"spec", {{"ports", {{{"port", 80}}}}}}};
//   diff::RemoveMapFields(config, live);   // {"spec": {"ports": [{"port": 80}]}}
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vuvedu::engine::diff {

// A new map holding, for each key of `config` that `live` also has, live's value pruned to
// config's value: maps by RemoveMapFields, lists by RemoveListFields, any other pairing (or a
// null on either side) gives live's value whole. Keys that only one side has are left out.
// Both arguments must be JSON objects.
nlohmann::json RemoveMapFields(const nlohmann::json& config, const nlohmann::json& live);

// A new list with one entry for each live entry, in order: entry i is live[i] pruned to
// config[i] when config has an entry i and live[i] is not null, else live[i] whole. Both
// arguments must be JSON arrays.
nlohmann::json RemoveListFields(const nlohmann::json& config, const nlohmann::json& live);

}  // namespace vuvedu::engine::diff
