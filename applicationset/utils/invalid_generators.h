// Refusing generator entries of kinds this system does not know.
//
// An entry of an unknown kind decodes to an entry with no section at all; the application set
// service refuses such a set before it generates anything:
//
//   if (auto st = utils::CheckInvalidGenerators(appset); !st) return st;
#pragma once

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::utils {

// The annotation kubectl keeps the applied object in; it names the unknown kinds.
inline constexpr std::string_view kLastAppliedConfigAnnotation =
    "kubectl.kubernetes.io/last-applied-configuration";

// Fails when an entry of `appset.spec.generators` has no section (an entry with only a
// selector counts as known). The kinds of such entries are looked up in the last-applied
// annotation (spec.generators[index], a map whose key names the kind); each step that finds
// nothing logs a warning. With names found: "ApplicationSet %s contains unrecognized
// generators: %s" (the set's name, the names sorted and joined with ", "); without:
// "ApplicationSet %s contains unrecognized generators". Either is also logged as a warning.
errors::Status CheckInvalidGenerators(const application::v1alpha1::ApplicationSet& appset);

}  // namespace vuvedu::applicationset::utils
