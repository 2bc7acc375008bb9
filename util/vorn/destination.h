// An application's destination resolved to a stored cluster, and the repositories a project
// permits.
//
//   auto cluster = vorn::GetDestinationCluster(ctx, app.spec.destination, db);
#pragma once

#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/db/db.h"
#include "util/errors/errors.h"

namespace vuvedu::vorn {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ClusterGetter = db::ClusterGetter;

// Refuses a destination that names both a cluster and a server: "application destination
// can't have both name and server defined: NAME SERVER".
errors::Status ValidateNameOrServer(const v1alpha1::ApplicationDestination& destination);

// The server URL of `destination`: `server` without trailing "/", or the one server of the
// clusters named `name`. Errors: both (ValidateNameOrServer) or neither set, no or several
// clusters of that name, the lookup's failure.
errors::Result<std::string> GetDestinationServer(
    const context::Context& ctx, const v1alpha1::ApplicationDestination& destination,
    ClusterGetter& clusters);
// The stored cluster of GetDestinationServer.
errors::Result<v1alpha1::Cluster> GetDestinationCluster(
    const context::Context& ctx, const v1alpha1::ApplicationDestination& destination,
    ClusterGetter& clusters);

// The repositories (credentials) whose URL the project's source patterns permit, in order.
std::vector<v1alpha1::Repository> GetPermittedRepos(const v1alpha1::AppProject& project,
                                                    const std::vector<v1alpha1::Repository>& repos);
std::vector<v1alpha1::RepoCreds> GetPermittedReposCredentials(
    const v1alpha1::AppProject& project, const std::vector<v1alpha1::RepoCreds>& creds);

}  // namespace vuvedu::vorn
