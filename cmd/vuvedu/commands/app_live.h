// Reducing a live Kubernetes object to chosen fields, for `app get-resource --filter-fields`.
//
//   json small = FilterFieldsFromObject(pod, {"status.podIP", "spec.containers.image"});
//
// A path is a list of keys separated by "."; where a key leads to a list, the rest of the
// path applies to each object of the list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vuvedu::commands {

// A new object holding the fields of `paths` found in `object`, and `metadata.name`. A path
// reached through maps alone is copied as it stands; a path that goes through a list replaces
// everything collected so far by the values found below that list (nothing when it is found
// nowhere).
nlohmann::json FilterFieldsFromObject(const nlohmann::json& object,
                                      const std::vector<std::string>& paths);

// The group, version and kind of an object's apiVersion and kind, and its namespace and name.
struct ObjectRef {
  std::string group, version, kind, namespace_, name;
};
ObjectRef ObjectRefOf(const nlohmann::json& object);

}  // namespace vuvedu::commands
