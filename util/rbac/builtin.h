// The texts compiled into the program for RBAC: the policy model and the built-in policy.
//
//   enforcer.SetBuiltinPolicy(std::string(rbac::BuiltinPolicyCSV()));
#pragma once

#include <memory>
#include <string_view>

#include "platform/policy/model.h"

namespace vuvedu::rbac {

// The built-in policy ("builtin-policy.csv"): role:readonly may get every resource, role:admin
// may also change them and inherits role:readonly, and the user admin has role:admin.
std::string_view BuiltinPolicyCSV();

// The policy model ("model.conf"): requests and rules of subject, resource, action and object,
// one role relation g, deny overriding allow, and a rule matching when the subject reaches the
// rule's subject through g and resource, action and object match through globOrRegexMatch.
std::string_view ModelConf();

// ModelConf parsed once. A model that does not parse is a defect of the program: it ends the
// process.
const std::shared_ptr<const policy::Model>& BuiltinModel();

}  // namespace vuvedu::rbac
