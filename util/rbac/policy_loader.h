// The API server's RBAC policy loader: keeps the enforcer's policy and the claims enforcer's
// scopes in step with the RBAC config map, from start until the server's context ends.
//
//   std::jthread loader([&] {
//     if (auto err = rbac::RunRBACPolicyLoader(ctx, enforcer, claims_enforcer); !err)
//       cli::CheckError(err.error());                    // the server cannot start
//   });
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"

namespace vuvedu::rbac {

// The group claims named by the config map's "scopes": nullopt when the key is absent or empty
// (the defaults apply), else its YAML list of texts (an empty list turns groups off). A value
// that is not a list of texts fails with "error unmarshalling scopes: <why>".
errors::Result<std::optional<std::vector<std::string>>> ScopesFromConfigMap(
    const std::map<std::string, std::string>& data);

// Runs the enforcer's policy loader with a callback that installs the scopes of each applied
// config map into `claims`. Returns the error of the first reading (the server must not start
// with it); later errors are logged by the loader. `first_read_done` as for
// Enforcer::RunPolicyLoader: a server that waits for it serves nothing that a failed first
// reading would end under way.
errors::Status RunRBACPolicyLoader(const context::Context& ctx, Enforcer& enforcer,
                                   RBACPolicyEnforcer& claims,
                                   const std::function<void()>& first_read_done = nullptr);

}  // namespace vuvedu::rbac
