// The project role policies of the claims enforcer, kept from the server's project informer.
//
//   auto projects = rbac::NewInformerProjectPolicies(
//       project_informer, namespace_, [](const nlohmann::json& object) ->
//       errors::Result<std::string> {
//         auto project = codec::FromJSONValue<v1alpha1::AppProject>(object);
//         if (!project) return std::unexpected(project.error());
//         return project->ProjectPoliciesString();
//       });
//   rbac::RBACPolicyEnforcer claims(&enforcer, projects);
//
// Each project's policy is computed once per change of the project (on the informer's handler
// task), not per check; checks read a snapshot without locks. Until the handler has seen a
// project that the informer's cache already holds (just after start), the policy is computed
// from the cached object on the spot.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/errors/errors.h"
#include "util/rbac/claims.h"

namespace vuvedu::kube {
class SharedIndexInformer;
}

namespace vuvedu::rbac {

// The role policy of a stored project object; an error counts as no such project.
using ProjectPolicyFunc = std::function<errors::Result<std::string>(const nlohmann::json&)>;

// Registers an event handler on `informer` (the projects of `namespace_`), removed when the
// returned source is destroyed. `informer` must outlive the source.
std::shared_ptr<const ProjectPolicySource> NewInformerProjectPolicies(
    kube::SharedIndexInformer& informer, std::string namespace_, ProjectPolicyFunc policy_of);

}  // namespace vuvedu::rbac
