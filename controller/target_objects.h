// Cleaning the desired objects of an application before they are compared or synced: every
// object in the namespace its kind calls for, one object per resource key, and cluster-scoped
// objects tracked without a namespace.
//
//   auto [objs, conditions] = controller::DeduplicateTargetObjects("web", std::move(objs),
//                                                                  provider);
//   // conditions: one "RepeatedResourceWarning" per key that appeared more than once
//
// The application commands use DeduplicateTargetObjects on locally rendered objects too.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/utils/kube/kube.h"
#include "pkg/apis/application/v1alpha1/status.h"
#include "util/errors/errors.h"

namespace vuvedu::controller {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

struct DeduplicatedObjects {
  // One object per resource key, in the order the keys first appeared.
  std::vector<nlohmann::json> objects;
  // "Resource %s appeared %d times among application resources." per repeated key.
  std::vector<v1alpha1::ApplicationCondition> conditions;
};

// Clears the namespace of each object whose kind the provider answers cluster-scoped (without
// error) and gives the others `ns` where they have none; then keeps the last object of each
// resource key (an object with only a generate-name is keyed by that prefix followed by its
// index in `objects`). Null entries are dropped. Never fails.
DeduplicatedObjects DeduplicateTargetObjects(std::string_view ns,
                                             std::vector<nlohmann::json> objects,
                                             const engine::kube::ResourceInfoProvider& provider);

// Writes the application's tracking onto a cluster-scoped object.
using TrackingWriter = std::function<errors::Status(nlohmann::json& object)>;

// From the last object to the first: a cluster-scoped object (as the provider answers, without
// error) that carries a namespace loses it and is tracked again through `set_tracking`. Stops
// at the first failure with "failed to set app instance label on cluster-scoped resource
// %s/%s: %w" (group-version-kind text, name); the objects not reached stay as they were.
errors::Status normalizeClusterScopeTracking(std::vector<nlohmann::json>& objects,
                                             const engine::kube::ResourceInfoProvider& provider,
                                             const TrackingWriter& set_tracking);

}  // namespace vuvedu::controller
