// The known-types normaliser: rewrites configured fields of objects into the canonical JSON of
// a known Kubernetes type, so that equivalent notations compare equal (a quantity written
// "1000m" or "1", a duration "60s" or "1m0s", fields the type does not define).
//
//   auto n = normalizers::NewKnownTypesNormalizer(overrides);
//   (*n)->Normalize(rollout);   // spec.template.spec as a core/v1 PodSpec
//
// Fields come from the `knownTypeFields` of resource overrides: a dot-separated path and a
// type name, "core/v1/<Type>" for the structures of the core v1 API group, "core/Quantity" or
// "meta/v1/Duration". The first list on a path is entered: each object element is normalised
// with the rest of the path. Without an override for it, the "dovivudu.re" Rollout has
// spec.template.spec normalised as a PodSpec.
//
// The canonical form follows the built-in type schema: fields the type does not declare and
// null fields are dropped, quantities and durations take their canonical text, everything else
// keeps its value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/diff/options.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "util/errors/errors.h"

namespace vuvedu::vorn::normalizers {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Never fails: unsupported type names are logged as warnings ("Failed to configure known field
// normalizer: type '<name>' is not supported") and skipped.
errors::Result<std::shared_ptr<const engine::diff::Normalizer>> NewKnownTypesNormalizer(
    const std::map<std::string, v1alpha1::ResourceOverride>& overrides);

// The known type names, in ascending order.
std::vector<std::string> KnownTypeNames();

}  // namespace vuvedu::vorn::normalizers
